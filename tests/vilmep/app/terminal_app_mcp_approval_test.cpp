/*
 * Drives the approval prompt of AppMcp against a fake app that records calls and printed text.
 * Keys go into choices and lines into inputs before the prompt runs; the tests then check the
 * answer and what the prompt left behind in the app, the screen and the store. A prompt borrows
 * the input box, the input mode and the spinner from whatever was running, and must give them back
 * after an answer or a cancellation. FakeScreen and AppMcp work on the same FakeTerminalApp, so a
 * change made through one shows in the other.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using testing::FakeTerminalApp;
using testing::Printed;
using testing::SessionFixture;
using testing::TempDir;

// The screen side of the recording fake: the box's look, its spinner flag and whether widgets
// may be touched.
class FakeScreen : public AppMcpScreen {
 public:
  explicit FakeScreen(FakeTerminalApp& app) : app_(app) {}
  bool can_restore_widgets() const override { return live; }
  bool spinner_active() const override { return app_.spinner_running; }
  // The running flag lives in the app, where the prompt's own changes show too; the counter tells
  // a restart from a spinner that was never stopped.
  void start_spinner() override {
    app_.spinner_running = true;
    ++spinner_starts;
  }
  double input_opacity() const override { return opacity; }
  std::string input_background() const override { return background; }
  void set_input_look(bool disabled, double new_opacity, std::string new_background) override {
    app_.input_box.set_disabled(disabled);
    opacity = new_opacity;
    background = std::move(new_background);
  }
  aio::Task<> start_background_task(aio::Awaitable<void> work, std::string name) override {
    return aio::spawn(std::move(work), std::move(name));
  }

  bool live = true;
  double opacity = 1.0;
  std::string background = "#2f2f2f";
  int spinner_starts = 0;

 private:
  FakeTerminalApp& app_;
};

class AppMcpApprovalTest : public ::testing::Test {
 public:
  // The initialisers rely on the order of the members below: dir_ and app_ exist before session_,
  // and mcp_, which uses the app, the store and the screen, is built last and destroyed first.
  AppMcpApprovalTest()
      : session_(dir_.path(), &app_), screen_(app_), mcp_(app_, store(), &screen_) {}

  SessionStore& store() { return session_.store; }

  // Work under way: the box disabled and dimmed behind the spinner.
  void start_work() {
    app_.disable_input("Analysing codebase");
    app_.spinner_action = "reading files";
    app_.current_tip = "Use /help";
    screen_.opacity = 0.5;
    screen_.background = "#404040";
  }

  // Runs the prompt to its end on a loop, so the key, and the line for "r", must be queued before
  // the call.
  McpApprovalAnswer ask() {
    return aio::run(mcp_.request_mcp_tool_approval("Server: docs\nTool: search"));
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  FakeScreen screen_;
  AppMcp mcp_;
};

TEST_F(AppMcpApprovalTest, AnswersTheKeyAndTheStrippedReason) {
  struct Case {
    const char* key;
    std::optional<std::string> line;
    McpApprovalAnswer answer;
  };
  // The key comes back in lower case and the reason without surrounding blanks. A blank reason
  // gives "" and not nullopt, which tells "r" with nothing typed from the keys that ask for no
  // reason.
  const Case cases[] = {
      {"y", std::nullopt, {"y", std::nullopt}},
      {"G", std::nullopt, {"g", std::nullopt}},
      {"d", std::nullopt, {"d", std::nullopt}},
      {"r", "  not on prod  ", {"r", "not on prod"}},
      {"r", " \t ", {"r", ""}},
  };
  for (const Case& c : cases) {
    app_.printed.clear();
    app_.choices.push_back(c.key);
    if (c.line) app_.inputs.push_back(*c.line);
    EXPECT_EQ(ask(), c.answer) << c.key;
    EXPECT_EQ(store().workflow.input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app_.picker_keys.has_value());
  }
  // calls is not cleared between cases, so it counts over the whole loop: two of the five cases
  // answer "r".
  const testing::Call reason_prompt = {"enable_input",
                                       "Enter a reason for denying this MCP action"};
  EXPECT_EQ(std::count(app_.calls.begin(), app_.calls.end(), reason_prompt), 2);
  // printed is cleared before each case, so this is the output of the last one.
  const std::vector<Printed> expected = {
      {"\nMCP action approval required:", "white"},
      {"\nServer: docs\nTool: search", "blue"},
      {"\nGrant permission?", "default"},
      {"  (Y) Yolo, allow all commands for this goal.", "green"},
      {"  (G) Grant, just for this goal.", "yellow"},
      {"  (D) Deny, do not run the command.", "red"},
      {"  (R) Deny, and provide a reason.", "red"},
      {"\nCtrl+R to reset.", "white"},
  };
  EXPECT_EQ(app_.printed, expected);
}

TEST_F(AppMcpApprovalTest, PromptDuringWorkRestoresTheDimmedBoxAndTheSpinner) {
  for (const bool live : {true, false}) {
    start_work();
    screen_.live = live;
    screen_.spinner_starts = 0;
    app_.choices.push_back("g");
    ask();
    EXPECT_EQ(app_.spinner_message, "Analysing codebase");
    EXPECT_EQ(app_.spinner_action, "reading files");
    EXPECT_EQ(app_.current_tip, "Use /help");
    // Without a live screen the box stays as the prompt left it and no spinner starts.
    EXPECT_EQ(app_.spinner_running, live) << live;
    EXPECT_EQ(screen_.spinner_starts, live ? 1 : 0) << live;
    EXPECT_EQ(app_.input_box.disabled(), live) << live;
    EXPECT_EQ(app_.input_box.placeholder(),
              live ? "" : "Press 'Y' or 'G' or 'D' or 'R' to make your choice");
  }
  EXPECT_EQ(screen_.background, "#404040");
  EXPECT_EQ(screen_.opacity, 0.5);
}

TEST_F(AppMcpApprovalTest, WaitingWorkflowGetsItsFutureAndTypedTextBack) {
  app_.block_when_unscripted = true;
  std::string received = aio::run([](AppMcpApprovalTest* t) -> aio::Awaitable<std::string> {
    t->store().workflow.input_mode = InputMode::WAITING_FOR_TEXT;
    t->app_.enable_input("Describe the goal");
    t->app_.input_box.set_text("half typed");
    aio::Task<std::string> waiting = aio::spawn(t->app_.wait_for_input(), "workflow");
    // Lets the spawned task run up to its wait; without this the prompt would find no waiting
    // future to put aside and give back.
    co_await aio::yield_now();
    const int focus_before = t->app_.input_box.focus_count;

    t->app_.choices.push_back("r");
    t->app_.inputs.push_back("no");
    McpApprovalAnswer answer = co_await t->mcp_.request_mcp_tool_approval("details");
    EXPECT_EQ(answer, (McpApprovalAnswer{"r", "no"}));
    EXPECT_EQ(t->store().workflow.input_mode, InputMode::WAITING_FOR_TEXT);
    EXPECT_EQ(t->app_.input_box.text(), "half typed");
    EXPECT_EQ(t->app_.input_box.placeholder(), "Describe the goal");
    EXPECT_FALSE(t->app_.input_box.disabled());
    EXPECT_GT(t->app_.input_box.focus_count, focus_before);
    // The key and the reason went to the prompt alone, so the workflow's wait is still open and
    // takes the next submitted line.
    EXPECT_FALSE(waiting.done());

    t->app_.submit("the next line");
    co_return co_await waiting;
  }(this));
  EXPECT_EQ(received, "the next line");
}

TEST_F(AppMcpApprovalTest, CancellingThePromptRestoresAndCancelsItsOwnFuture) {
  app_.block_when_unscripted = true;
  start_work();
  std::optional<aio::Future<std::string>> prompt_future;
  // Turns true once the prompt shows its keys. It keeps a copy of the future at that moment,
  // because app_.input_future is empty again after the cancellation.
  auto asked = [this, &prompt_future] {
    if (!app_.picker_keys) return false;
    prompt_future = app_.input_future;
    return true;
  };
  EXPECT_TRUE(aio::run(testing::cancel_once(mcp_.request_mcp_tool_approval("details"), asked)));
  ASSERT_TRUE(prompt_future.has_value());
  EXPECT_TRUE(prompt_future->cancelled());
  EXPECT_FALSE(app_.input_future.has_value());
  EXPECT_FALSE(app_.picker_keys.has_value());
  EXPECT_EQ(store().workflow.input_mode, InputMode::COMMAND);
  // start_work had disabled the box, so restoring it means disabled again, not ready for typing.
  EXPECT_TRUE(app_.input_box.disabled());
  EXPECT_TRUE(app_.spinner_running);
  EXPECT_EQ(app_.spinner_action, "reading files");
}

}  // namespace
}  // namespace vilmep
