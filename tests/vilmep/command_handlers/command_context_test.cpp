// The handlers work on the context they are given: its services record starts the long-running
// work and its session record holds the terminal application, whatever the registered session
// holds.
#include "vilmep/command_handlers/command_context.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/command_handlers/clear_cmd.hpp"
#include "vilmep/command_handlers/goal_cmd.hpp"
#include "vilmep/command_handlers/init_cmd.hpp"
#include "vilmep/command_handlers/quit_cmd.hpp"
#include "vilmep/command_handlers/reindex_cmd.hpp"

#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::CommandContext;
using command_handlers::CommandServices;

// The coroutine keeps a reference to the counter, so the counter must outlive it; here the
// counters are members of the fixture.
aio::Awaitable<void> count_command_run(int& runs) {
  ++runs;
  co_return;
}

// Stand-ins for every command operation that count their runs in `runs`.
CommandServices counting_command_services(int& runs) {
  // All three operations add to one counter, so an expected count of 1 also rules out that a
  // handler starts a second operation. The digest needs its own coroutine because it must return a
  // report, which is left empty.
  return {
      .goal_pipeline = [&runs](goal_pipeline::GoalRequest) { return count_command_run(runs); },
      .index_bootstrap = [&runs] { return count_command_run(runs); },
      .codebase_digest = [&runs]() -> aio::Awaitable<DigestReport> {
        co_await count_command_run(runs);
        co_return DigestReport{};
      },
  };
}

class CommandContextTest : public CommandTaskTest {
 protected:
  CommandContextTest() {
    install(counting_command_services(registered_runs_));
    given_.commands = counting_command_services(given_runs_);
  }
  // Pairs the registered session's store with the other services record, so in the tests that use
  // it the services are the one difference.
  CommandContext given_context() { return {session_.store, given_}; }

  Services given_ = real_services();  // a record the session does not hold
  int registered_runs_ = 0;
  int given_runs_ = 0;
};

TEST_F(CommandContextTest, HandlersStartTheWorkOfTheGivenServices) {
  struct Case {
    std::string command;
    std::function<aio::Awaitable<void>(CommandContext)> run;
  };
  const std::vector<Case> cases = {
      {"/init", [](CommandContext c) { return command_handlers::init_cmd(c); }},
      {"/reindex", [](CommandContext c) { return command_handlers::reindex_cmd(c); }},
      {"/goal", [](CommandContext c) { return command_handlers::goal_cmd(c, {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The counters run on through the loop, so both start at zero for each command.
    given_runs_ = 0;
    registered_runs_ = 0;
    // "/goal" is called without words and reads the goal from the input. The line is queued for
    // the other commands too, and the clear at the end of the round removes it if it was not read.
    app_.inputs.push_back("a goal");
    aio::run(c.run(given_context()));
    EXPECT_EQ(given_runs_, 1);
    EXPECT_EQ(registered_runs_, 0);
    app_.inputs.clear();
  }
}

TEST_F(CommandContextTest, HandlersDriveTheGivenSessionsApplication) {
  struct Case {
    std::string command;
    std::function<void(const CommandContext&)> run;
    Call call;
  };
  // These commands act on the application instead of the services, so here the session is the part
  // that is exchanged.
  const std::vector<Case> cases = {
      {"/clear",
       [](const CommandContext& c) { command_handlers::clear_cmd(c); },
       {"clear_output", ""}},
      {"/quit", [](const CommandContext& c) { command_handlers::quit_cmd(c); }, {"exit", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A fresh application and store for each round keep the recorded calls of one command out of
    // the next.
    FakeTerminalApp given_app;
    SessionStore given_session;  // not the registered one
    given_session.tui = &given_app;
    app_.calls.clear();
    c.run({given_session, given_});
    EXPECT_EQ(given_app.calls, std::vector<Call>{c.call});
    // The registered application must stay untouched; a handler that went through the registered
    // session would leave its call here.
    EXPECT_TRUE(app_.calls.empty());
  }
}

}  // namespace
}  // namespace vilmep::testing
