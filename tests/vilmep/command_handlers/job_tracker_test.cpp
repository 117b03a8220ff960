// The reset key against a scripted terminal and real tasks: what is cancelled in which mode, the
// return to command mode, the one-second cleanup bound and the references it empties.
#include "vilmep/command_handlers/job_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/command_handlers/login_cmd.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using testing::Call;
using ::testing::ElementsAre;
using testing::FakeTerminalApp;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::Printed;
using testing::SessionFixture;
using ::testing::StartsWith;
using testing::TempDir;

// Puts tasks and input state in place, calls abort_process through reset() and checks what was
// cancelled, which references were emptied, what was printed or logged and whether the input was
// given back. The tasks come from start() and wait on an event that is never set, so only a
// cancellation moves them, and OnCancel chooses how they answer it. A task that outlives the reset
// is released or cancelled by the test and then awaited, so that it does not run on past the
// objects it uses.
const Printed kResetLine{"\nVilmep has been reset, enter a command to continue.", "yellow"};
// The entry in the fake terminal's call list that shows a return to command mode.
const Call kReceiveCommand{"enable_input", ""};

// How a scripted task answers its cancellation.
enum class OnCancel { kStop, kIgnoreOnce, kFail };

// Runs until cancelled, then stops, fails, or (kIgnoreOnce) goes on until `release` is set or it
// is cancelled again. `on_cancelled` runs inside the task's own clean-up.
aio::Awaitable<void> scripted_task(OnCancel mode, aio::Event* release,
                                   std::function<void()> on_cancelled) {
  // Carries the outcome out of the handler, because C++ forbids co_await inside a catch block and
  // kIgnoreOnce has to wait again afterwards.
  bool cancelled = false;
  try {
    aio::Event never;
    co_await never.wait();
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  // Runs before the task ends, so a test can look at or change the state while the reset is still
  // waiting for this task.
  if (on_cancelled) on_cancelled();
  if (mode == OnCancel::kStop) throw aio::Cancelled{};
  if (mode == OnCancel::kFail) throw std::runtime_error("clean-up broke");
  // This wait stands outside the try, so a second cancellation ends the task.
  co_await release->wait();
}

// Waits until `task` has ended.
aio::Awaitable<void> finish(aio::AnyTask task) {
  // Goes through wait_all because awaiting the task directly would rethrow its Cancelled or its
  // error into the test.
  std::vector<aio::AnyTask> tasks{task};
  co_await aio::wait_all(std::move(tasks));
}

class JobTrackerTest : public ::testing::Test {
 protected:
  JobTrackerTest() { app_.input = &app_.input_box; }

  // The task keeps a pointer to release_, so it must have ended before the fixture is destroyed.
  aio::Task<> start(OnCancel mode, std::function<void()> on_cancelled = {}) {
    return aio::spawn(scripted_task(mode, &release_, std::move(on_cancelled)));
  }

  // Lets every started task run to its first wait, then resets.
  aio::Awaitable<void> reset() {
    // A task cancelled before its body has begun would never reach the catch that plays its
    // script.
    co_await aio::yield_now();
    co_await abort_process();
  }

  bool received_command() const {
    return std::find(app_.calls.begin(), app_.calls.end(), kReceiveCommand) != app_.calls.end();
  }

  WorkflowState& workflow() { return session_.store.workflow; }
  TaskState& tasks() { return session_.store.tasks; }

  TempDir dir_;
  FakeTerminalApp app_;
  // Declared after dir_ and app_, since members are built in that order and this initialiser uses
  // both.
  SessionFixture session_{dir_.path(), &app_};
  aio::Event release_;
};

// Command mode with an enabled box needs no return; another mode or a disabled box does. A pending
// future is cancelled when the mode waits for an answer (text, goal or picker). In MULTI_LINE it
// is left pending although the mode still changes.
TEST_F(JobTrackerTest, ReturnsToCommandModeOnlyWhenTheInputWasNotReady) {
  enum class Future { kNone, kPending, kDone };
  struct Case {
    InputMode mode;
    bool disabled;
    Future future;
    bool cancels_future;
    bool receives_command;
  };
  const Case cases[] = {
      {InputMode::COMMAND, false, Future::kNone, false, false},
      {InputMode::COMMAND, true, Future::kNone, false, true},
      {InputMode::MULTI_LINE, false, Future::kPending, false, true},
      {InputMode::WAITING_FOR_TEXT, false, Future::kDone, false, true},
      {InputMode::WAITING_FOR_TEXT, false, Future::kPending, true, true},
      {InputMode::WAITING_FOR_GOAL, false, Future::kPending, true, true},
      {InputMode::PICKER, false, Future::kPending, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    app_.printed.clear();
    app_.calls.clear();
    // Switched on each time, so that the check below proves the reset switches it off in every
    // mode.
    workflow().issue->yolo.set(true);
    workflow().input_mode = c.mode;
    app_.input_box.set_disabled(c.disabled);
    app_.input_future.reset();
    LogCapture log("vilmep.job_tracker");
    aio::run([&]() -> aio::Awaitable<void> {
      if (c.future != Future::kNone) {
        aio::Future<std::string> future;
        // A future that already has its result must keep it: the kDone row expects cancelled() to
        // be false.
        if (c.future == Future::kDone) future.set_result("typed");
        app_.input_future = future;
      }
      co_await reset();
    }());
    EXPECT_EQ(app_.printed, std::vector<Printed>{kResetLine});
    EXPECT_FALSE(workflow().issue->yolo.get());
    // Without a future the optional is empty and must not be dereferenced.
    if (c.future != Future::kNone) {
      EXPECT_EQ(app_.input_future->cancelled(), c.cancels_future);
    }
    EXPECT_EQ(received_command(), c.receives_command);
    if (c.receives_command) {
      EXPECT_EQ(workflow().input_mode, InputMode::COMMAND);
    }
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(JobTrackerTest, VisitsEveryTaskAndEmptiesOnlyTheOwnedReferences) {
  LogCapture log("vilmep.job_tracker");
  aio::run([&]() -> aio::Awaitable<void> {
    workflow().current_goal_task = start(OnCancel::kStop);
    workflow().current_goals_iteration_task = start(OnCancel::kStop);
    workflow().current_goals_file_reader_task = start(OnCancel::kStop);
    tasks().current_init_task = start(OnCancel::kStop);
    tasks().current_reindex_task = start(OnCancel::kStop);
    tasks().current_mcp_settings_task = start(OnCancel::kStop);
    tasks().pending_login_task = start(OnCancel::kStop);
    tasks().auto_login_task = start(OnCancel::kStop);
    co_await reset();
    // A cancelled task is not always dropped from its field. The goal, init and reindex references
    // still hold their ended tasks, while the iteration, file reader, MCP settings and login
    // references are empty.
    EXPECT_TRUE(workflow().current_goal_task.cancelled());
    EXPECT_FALSE(workflow().current_goals_iteration_task.valid());
    EXPECT_FALSE(workflow().current_goals_file_reader_task.valid());
    EXPECT_TRUE(tasks().current_init_task.cancelled());
    EXPECT_TRUE(tasks().current_reindex_task.cancelled());
    EXPECT_FALSE(tasks().current_mcp_settings_task.valid());
    EXPECT_FALSE(tasks().pending_login_task.valid());  // a pending /login stops
    EXPECT_FALSE(tasks().auto_login_task.done());      // the start-up sign-in is never touched
    // The reset left this task running, so the test has to end it.
    tasks().auto_login_task.cancel();
    co_await finish(tasks().auto_login_task);
  }());
  EXPECT_TRUE(received_command());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(JobTrackerTest, ATaskThatIgnoresItsCancellationIsLeftAfterTheBound) {
  LogCapture log("vilmep.job_tracker");
  aio::run([&]() -> aio::Awaitable<void> {
    // Held in a local as well, so the test can release and await the task whatever the reset does
    // to the field.
    const aio::Task<> goal = start(OnCancel::kIgnoreOnce);
    workflow().current_goal_task = goal;
    tasks().current_mcp_settings_task = start(OnCancel::kStop);
    // Returns although the goal task goes on waiting, because the reset gives up on it at its
    // cleanup bound.
    co_await reset();
    EXPECT_FALSE(goal.done());
    EXPECT_EQ(workflow().current_goal_task, goal);
    EXPECT_FALSE(tasks().current_mcp_settings_task.valid());  // still visited
    release_.set();
    co_await finish(goal);
  }());
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING Cancelled current_goal_task did not stop within the cleanup "
                          "bound."));
  EXPECT_TRUE(received_command());
}

// The reindex task is started first but its error is logged second, so the order is that of the
// reset's own visits and not of the starts.
TEST_F(JobTrackerTest, FailuresInCleanUpAreLoggedInVisitOrderAndStillCount) {
  // Command mode with an enabled box gives no enable_input by itself, as the first table row
  // shows, so the call expected below has to come from the cancelled tasks.
  workflow().input_mode = InputMode::COMMAND;
  LogCapture log("vilmep.job_tracker");
  aio::run([&]() -> aio::Awaitable<void> {
    tasks().current_reindex_task = start(OnCancel::kFail);
    workflow().current_goals_file_reader_task = start(OnCancel::kFail);
    co_await reset();
  }());
  const std::vector<std::string> lines = log.lines();
  // Stops the test before the lines are indexed if one is absent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("ERROR Exception while awaiting cancelled "
                                   "current_goals_file_reader_task: clean-up broke"));
  EXPECT_THAT(lines[1], StartsWith("ERROR Exception while awaiting cancelled "
                                   "current_reindex_task: clean-up broke"));
  EXPECT_FALSE(workflow().current_goals_file_reader_task.valid());
  EXPECT_TRUE(received_command());  // the failed tasks were cancelled all the same
}

// The clean-up of the old task stores next in the very field the reset is working on. The reset
// may empty the field only while it still holds the task it cancelled.
TEST_F(JobTrackerTest, AReplacementMadeByTheCleanUpIsKept) {
  aio::run([&]() -> aio::Awaitable<void> {
    const aio::Task<> next = start(OnCancel::kStop);
    workflow().current_goals_iteration_task =
        start(OnCancel::kStop, [&] { workflow().current_goals_iteration_task = next; });
    co_await reset();
    EXPECT_EQ(workflow().current_goals_iteration_task, next);
    next.cancel();
    co_await finish(next);
  }());
}

TEST_F(JobTrackerTest, InChatModeOnlyTheChatEnds) {
  // The second round has no chat task: leaving the mode, cancelling the future and clearing the
  // box must not depend on one.
  for (const bool with_chat_task : {true, false}) {
    SCOPED_TRACE(with_chat_task);
    app_.calls.clear();
    workflow().input_mode = InputMode::CHAT;
    session_.store.chat.thinking_level = ThinkingLevel::MAX;
    app_.input_box.set_text("half a question");
    aio::run([&]() -> aio::Awaitable<void> {
      // Filled during the chat task's clean-up. It must read COMMAND, which shows that the mode is
      // changed before the task is cancelled and that its clean-up no longer sees chat mode.
      std::optional<InputMode> mode_when_cancelled;
      if (with_chat_task)
        session_.store.chat.current_chat_task =
            start(OnCancel::kStop, [&] { mode_when_cancelled = workflow().input_mode; });
      // One task stands in both fields, so a single done() check shows that neither was cancelled.
      const aio::Task<> goal = start(OnCancel::kStop);
      workflow().current_goal_task = goal;
      tasks().current_init_task = goal;
      aio::Future<std::string> future;
      app_.input_future = future;
      co_await reset();
      EXPECT_FALSE(session_.store.chat.current_chat_task.valid());
      if (with_chat_task) {
        EXPECT_EQ(mode_when_cancelled, InputMode::COMMAND);
      }
      EXPECT_FALSE(goal.done());
      EXPECT_TRUE(future.cancelled());
      goal.cancel();
      co_await finish(goal);
    }());
    EXPECT_EQ(workflow().input_mode, InputMode::COMMAND);
    EXPECT_EQ(session_.store.chat.thinking_level, ThinkingLevel::DEFAULT);
    EXPECT_EQ(app_.input_box.text(), "");
    EXPECT_TRUE(received_command());
  }
}

}  // namespace
}  // namespace vilmep
