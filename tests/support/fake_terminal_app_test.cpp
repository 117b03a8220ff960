/*
 * Checks the fake terminal itself, first with every answer scripted, then with waits that have no
 * script. The scripted case compares the whole call log, so it pins the order of operations as
 * well as their arguments. The unscripted case covers the three ways such a wait can end: an
 * exception, a submitted line or a cancelled future.
 */
#include "tests/support/fake_terminal_app.hpp"

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

class FakeApp : public ::testing::Test {
 protected:
  // Order matters: `session_` is built from the folder and the app, so both must come before it,
  // and it is destroyed first.
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(FakeApp, ScriptedAnswersAndRecordedCalls) {
  app_.inputs = {"first line"};
  app_.choices = {"G"};
  app_.approvals = {{"r", "too risky"}};
  // The lambda captures nothing and takes the app as a parameter, because captures live in the
  // lambda object, not in the coroutine frame.
  aio::run([](FakeTerminalApp& app) -> aio::Awaitable<void> {
    app.disable_input("Thinking");
    EXPECT_TRUE(app.input->disabled());
    const std::string line = co_await app.wait_for_input();
    EXPECT_EQ(line, "first line");
    std::vector<std::string> keys{"Y", "G", "D", "R"};
    const std::string choice = co_await app.get_choice(std::move(keys));
    EXPECT_EQ(choice, "g");
    const McpApprovalAnswer answer = co_await app.request_mcp_tool_approval("server.tool({})");
    EXPECT_EQ(answer, (McpApprovalAnswer{"r", "too risky"}));
  }(app_));
  // The mode was PICKER during the choice and must be back once the answer is in.
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(app_.picker_keys, (std::vector<std::string>{"y", "g", "d", "r"}));
  EXPECT_EQ(app_.input_box.placeholder(), "Press 'Y' or 'G' or 'D' or 'R' to make your choice");
  EXPECT_EQ(app_.calls, (std::vector<Call>{
                            {"disable_input", "Thinking"},
                            {"wait_for_input", ""},
                            {"get_choice", "y,g,d,r"},
                            {"enable_input", "Press 'Y' or 'G' or 'D' or 'R' to make your choice"},
                            {"approval", "server.tool({})"},
                        }));
}

TEST_F(FakeApp, UnscriptedWaitsFailOrBlockUntilSubmittedOrCancelled) {
  EXPECT_THROW(aio::run(app_.wait_for_input()), std::logic_error);
  app_.block_when_unscripted = true;
  const std::string line = aio::run([](FakeTerminalApp& app) -> aio::Awaitable<std::string> {
    aio::Task<std::string> waiting = aio::spawn(app.wait_for_input());
    // Lets the spawned task run up to its wait; before that there is no pending future for
    // submit() to resolve.
    co_await aio::yield_now();
    app.submit("typed");
    co_return co_await waiting;
  }(app_));
  EXPECT_EQ(line, "typed");
  const bool cancelled = aio::run([](FakeTerminalApp& app) -> aio::Awaitable<bool> {
    aio::Task<std::string> waiting = aio::spawn(app.get_choice());
    co_await aio::yield_now();
    app.input_future->cancel();  // what the reset key does
    // Waits for the task to finish, so that cancelled() tells its final state: cancelling the
    // future must cancel the task awaiting it.
    std::vector<aio::AnyTask> tasks{waiting};
    co_await aio::wait_all(tasks);
    co_return waiting.cancelled();
  }(app_));
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace vilmep::testing
