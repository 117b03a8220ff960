/*
 * Checks how the record of replaceable operations is filled, found and used. The record in use is
 * reached through the current session, and asking for it without a session, or with a session that
 * has none, raises an error. Operations that a test sets are kept, while empty command operations
 * are replaced by the real ones. The last test follows a tool call from the tool mapping through
 * start_goal to the goal launch operations of the record.
 */
#include "vilmep/command_handlers/services.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

TEST(Services, TheRealSetFillsEveryOperationAndTheRecordKeepsTheRealProvidersAndBrowser) {
  const Services services = real_services();
  const SessionStore store;
  EXPECT_EQ(store.providers, nullptr);  // the real providers
  // An operation tests true when it holds a callable; none of them is called here.
  EXPECT_TRUE(services.goal_sequencer.goal_pipeline);
  EXPECT_TRUE(services.goal_launch.goal_pipeline && services.goal_launch.chat_session);
  EXPECT_TRUE(services.commands.goal_pipeline && services.commands.index_bootstrap &&
              services.commands.codebase_digest);
  EXPECT_FALSE(store.url_opener);  // the user's browser
}

TEST(Services, TheSessionsRecordIsTheOneInUse) {
  testing::TempDir dir;
  {
    // The inner scope ends this session, so that the last check of the test runs with no session
    // at all.
    testing::SessionFixture session(dir.path());
    Services& connected = session.services();
    EXPECT_EQ(&get_services(), &connected);
    // The session stays but loses its record, which must give a clear error instead of a null
    // reference.
    session.store.services = nullptr;
    try {
      get_services();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Session services have not been set.");
    }
  }
  EXPECT_THROW(get_services(), std::runtime_error);  // no session at all
}

// Empty command operations fall back to the real ones; set ones are used as they are.
TEST(Services, CommandOperationsFallBackToTheRealOnes) {
  testing::TempDir dir;
  testing::SessionFixture session(dir.path());
  // Empties the whole set, so that only the operation assigned next is the test's own and the
  // others have to be filled in.
  session.services().commands = {};
  int bootstraps = 0;
  session.services().commands.index_bootstrap = [&bootstraps]() -> aio::Awaitable<void> {
    ++bootstraps;
    co_return;
  };
  const command_handlers::CommandServices in_use =
      command_handlers::command_services(session.services());
  EXPECT_TRUE(in_use.goal_pipeline && in_use.codebase_digest);
  // The count shows that the operation set above was kept and not replaced by the real one.
  aio::run(in_use.index_bootstrap());
  EXPECT_EQ(bootstraps, 1);
}

// Connecting a record registers the agent tools of the higher areas; start_goal hands over to the
// goal launch of the services record in use when it is called.
TEST(Services, ConnectingRegistersTheAreaToolsWhichUseTheRecordInUse) {
  testing::TempDir dir;
  testing::FakeTerminalApp app;
  testing::SessionFixture session(dir.path(), &app);
  Services& services = session.services();
  const ai::tools::ToolMapping& mapping = ai::tools::TOOL_MAPPING();
  for (std::string_view name : {"list_folder", "fetch_file_digests", "start_goal"}) {
    const ai::Tool* tool = mapping.find(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_EQ(tool->name, name);
  }
  std::vector<std::string> goals;
  int chats = 0;
  // Assigned after the session was connected and the tools registered, so the call below passes
  // only if start_goal looks the operations up when it runs.
  services.goal_launch.goal_pipeline = [&goals](std::string goal) -> aio::Awaitable<void> {
    goals.push_back(std::move(goal));
    co_return;
  };
  services.goal_launch.chat_session = [&chats](bool) -> aio::Awaitable<void> {
    ++chats;
    co_return;
  };
  app.inputs = {"Fix it"};
  const ai::Tool* start = mapping.find("start_goal");
  ASSERT_NE(start, nullptr);
  json::Json arguments{{"goal", "Fix it"}};
  // The lambda captures nothing and takes its values as parameters, because parameters are moved
  // or copied into the coroutine frame while captures are not.
  const bool chat_turn_ended =
      aio::run([](const ai::Tool* tool, json::Json arguments) -> aio::Awaitable<bool> {
        ai::RequestContext context;
        bool ended = false;
        try {
          // std::get throws if the tool holds another kind of function, so this also requires
          // start_goal to be asynchronous.
          co_await std::get<ai::AsyncToolFunction>(tool->function)(std::move(arguments), context);
        } catch (const VilmepAbortChat&) {
          ended = true;
        }
        // The abort ends the chat turn, but the launch may go on in background tasks. Without this
        // wait, goals and chats could still be empty when they are checked.
        co_await testing::drain_background_tasks();
        co_return ended;
      }(start, std::move(arguments)));
  EXPECT_TRUE(chat_turn_ended);
  EXPECT_EQ(goals, std::vector<std::string>{"Fix it"});
  EXPECT_EQ(chats, 1);
}

}  // namespace
}  // namespace vilmep
