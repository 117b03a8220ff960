// /goal around an in-process stand-in for the goal workflow.
#include "vilmep/command_handlers/goal_cmd.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/command_handlers/job_tracker.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::goal_cmd;
using Words = std::vector<std::string>;

const std::vector<Printed> kGoalPrompt = {
    {"\nPlease enter your goal.", "green"},
    {"\nUp-Arrow for the last goal/epic", "white"},
    {"\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white"},
    {"\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.", "white"},
};

class GoalCmd : public CommandTaskTest {
 protected:
  GoalCmd() {
    install({.goal_pipeline = [this](goal_pipeline::GoalRequest request) {
      return pipeline_.run(std::move(request));
    }});
  }
  // A reference to the shared slot, not a copy: each call sees the task that is current at that
  // moment.
  aio::Task<>& field() { return get_workflow_state().current_goal_task; }
  FakePipeline pipeline_;
};

TEST_F(GoalCmd, AsksForTheGoalAndRunsTheWorkflowOnIt) {
  app_.input_box.set_text("left over");
  app_.inputs.push_back("  Fix the login bug\n  in two steps  ");
  aio::run(goal_cmd(session_.command_context(), {}));
  EXPECT_EQ(app_.printed, kGoalPrompt);
  ASSERT_EQ(pipeline_.runs.size(), 1u);
  EXPECT_EQ(pipeline_.runs[0].placeholder, "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
  EXPECT_EQ(pipeline_.runs[0].box_text, "");
  EXPECT_EQ(app_.input_box.focus_count, 2);  // the prompt, then the hand-back
  EXPECT_EQ(pipeline_.runs[0].text, "Fix the login bug\n  in two steps");
  EXPECT_FALSE(pipeline_.runs[0].continue_previous);
  EXPECT_FALSE(pipeline_.runs[0].epic);
  // The mode is still the prompt's when the workflow starts, so the command itself doesn't switch
  // it back in between.
  EXPECT_EQ(pipeline_.runs[0].mode, InputMode::WAITING_FOR_GOAL);
  EXPECT_EQ(get_workflow_state().last_goal, "Fix the login bug\n  in two steps");
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
}

TEST_F(GoalCmd, Words) {
  struct Case {
    Words words;
    std::optional<bool> continue_previous;  // none: refused
    std::string refusal;
  };
  // "continue" matches in any letter case. One unknown word and more than one word are refused
  // with different messages.
  const std::vector<Case> cases = {
      {{"continue"}, true, ""},
      {{"Continue"}, true, ""},
      {{"CONTINUE"}, true, ""},
      {{"fix"}, std::nullopt, "\nError: Unsupported subcommand. Usage: /goal [continue]"},
      {{"fix", "it"}, std::nullopt, "\nError: Invalid command format. Usage: /goal [continue]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    pipeline_.runs.clear();
    app_.printed.clear();
    app_.calls.clear();
    // Assigned, not appended: a refused case leaves its input unread, and it would otherwise pile
    // up for the next one.
    app_.inputs = {"a goal"};
    get_workflow_state().input_mode = InputMode::COMMAND;
    aio::run(goal_cmd(session_.command_context(), c.words));
    if (!c.continue_previous) {
      EXPECT_EQ(app_.printed, (std::vector<Printed>{{c.refusal, "red"}}));
      EXPECT_TRUE(pipeline_.runs.empty());
      // The words are checked before the terminal is touched, so a refusal neither takes the box
      // nor has one to hand back.
      EXPECT_TRUE(app_.calls.empty());
      EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
      continue;
    }
    ASSERT_EQ(pipeline_.runs.size(), 1u);
    EXPECT_TRUE(pipeline_.runs[0].continue_previous);
  }
}

TEST_F(GoalCmd, ABlankGoalStartsNothing) {
  // The remembered goal must survive a blank answer, so it is stored only after the text has been
  // found not empty.
  get_workflow_state().last_goal = "older goal";
  app_.inputs.push_back(" \n ");
  aio::run(goal_cmd(session_.command_context(), {}));
  EXPECT_EQ(app_.printed.back(), (Printed{"\nGoal input cancelled or empty.", "yellow"}));
  EXPECT_TRUE(pipeline_.runs.empty());
  EXPECT_EQ(get_workflow_state().last_goal, "older goal");
  EXPECT_EQ(hand_backs(), 1);
}

// A goal of directives and "#" alone has nothing to do: refused before the workflow starts.
TEST_F(GoalCmd, AGoalWithoutTextStartsNothing) {
  for (const char* goal : {"#yolo #full-auto", "#\n#focus(src/**)", "  #  "}) {
    SCOPED_TRACE(goal);
    app_.printed.clear();
    app_.inputs.push_back(goal);
    aio::run(goal_cmd(session_.command_context(), {}));
    EXPECT_EQ(app_.printed.back(),
              (Printed{"\nThe goal has no text: it holds only directives or blank lines.", "red"}));
  }
  // Checked once after the loop, as runs is not cleared between the goals and a start by any of
  // them would still show.
  EXPECT_TRUE(pipeline_.runs.empty());
}

// /goal continue says which goal it continues, or that there is none to continue.
TEST_F(GoalCmd, ContinueNamesThePreviousGoal) {
  app_.inputs.push_back("a goal");
  aio::run(goal_cmd(session_.command_context(), {"continue"}));
  ASSERT_FALSE(app_.printed.empty());
  // This notice comes before the prompt lines, and the goal goes on regardless: the run count of 2
  // at the end includes this one.
  EXPECT_EQ(app_.printed.front(),
            (Printed{"\nNo saved goal context was found to continue from; the goal starts "
                     "without one.",
                     "yellow"}));

  // The goal section spans two lines, but only its first, "Add a cache", is to be named.
  write_file(dir_.path() / ".vilmep" / "prev_goal_context.md",
             "## Goal\n\nAdd a cache\nto the reader\n\n## Implementation Plan\n\nplan");
  app_.printed.clear();
  app_.inputs.push_back("a goal");
  aio::run(goal_cmd(session_.command_context(), {"continue"}));
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_EQ(app_.printed.front(),
            (Printed{"\nContinuing from the previous goal: Add a cache", "green"}));
  EXPECT_EQ(pipeline_.runs.size(), 2u);
}

TEST_F(GoalCmd, EpicModeLeavesTheHandBackToItsOwner) {
  // Set here by hand, as there is no epic command around this call. While it is set, the goal
  // command must leave the hand-back to the flag's owner, both after a finished run and after a
  // blank answer.
  get_workflow_state().epic_input_restoration_owned = true;
  for (const char* answer : {"Build a shop", " "}) {
    SCOPED_TRACE(answer);
    app_.printed.clear();
    app_.inputs.push_back(answer);
    aio::run(goal_cmd(session_.command_context(), {}, WorkflowMode::EPIC));
    ASSERT_GE(app_.printed.size(), 3u);
    EXPECT_EQ(app_.printed[0], (Printed{"\nPlease enter your epic.", "green"}));
    EXPECT_EQ(app_.input_box.placeholder(), "Enter your epic here (Ctrl+S/Ctrl+Enter to submit)");
  }
  // Printing is cleared in each round, so this counts the blank one: three prompt lines and the
  // yellow line. The goal prompt alone would have four.
  EXPECT_EQ(app_.printed.size(), 4u);  // no 5-day note
  EXPECT_EQ(app_.printed.back(), (Printed{"\nEpic input cancelled or empty.", "yellow"}));
  ASSERT_EQ(pipeline_.runs.size(), 1u);
  EXPECT_TRUE(pipeline_.runs[0].epic);
  EXPECT_EQ(hand_backs(), 0);
}

TEST_F(GoalCmd, TheResetKeyDuringThePromptEndsItQuietly) {
  // Without scripted input the prompt stays open, and the cancellation is sent as soon as its
  // future exists, before there is any workflow to cancel.
  app_.block_when_unscripted = true;
  const bool escaped = aio::run(cancel_once(goal_cmd(session_.command_context(), {}),
                                            [this] { return app_.input_future.has_value(); }));
  EXPECT_FALSE(escaped);
  EXPECT_EQ(app_.printed, kGoalPrompt);
  EXPECT_TRUE(pipeline_.runs.empty());
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_TRUE(logged("DEBUG Goal command was cancelled by the user."));
}

// A reset stops waiting for a slow unwind after its bound and hands the box back; what the user
// types next survives the goal's own end.
TEST_F(GoalCmd, AGoalEndingAfterTheResetLeavesWhatTheUserTypedSince) {
  pipeline_.block = true;
  // Keeps the cancelled workflow waiting on unwound, so the reset has to give up on it while it is
  // still alive.
  pipeline_.slow_unwind = true;
  app_.inputs.push_back("a goal");
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> command = aio::spawn(goal_cmd(session_.command_context(), {}), "goal");
    const std::function<bool()> running = [this] { return pipeline_.runs.size() == 1; };
    co_await until(running);
    co_await abort_process();
    // The reset has returned and given the box back although the command is still unwinding; this
    // is the gap in which the user can type.
    EXPECT_FALSE(command.done());
    EXPECT_EQ(hand_backs(), 1);
    app_.input_box.set_text("/help");

    // Now the old command reaches its own cleanup. A second hand-back there would raise the count
    // to 2 and could wipe "/help".
    pipeline_.unwound.set();
    co_await command;
  }());
  EXPECT_EQ(app_.input_box.text(), "/help");
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_FALSE(field().valid());
}

TEST_F(GoalCmd, AnErrorEscapingTheWorkflowIsOneRedLine) {
  install({.goal_pipeline = [](goal_pipeline::GoalRequest) -> aio::Awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the error travels through the
    // awaitable instead of being thrown by the call itself.
    co_return;
  }});
  app_.inputs.push_back("a goal");
  aio::run(goal_cmd(session_.command_context(), {}));
  EXPECT_EQ(app_.printed.back(), (Printed{"\nAn error occurred during goal processing.", "red"}));
  EXPECT_TRUE(logged_prefix("ERROR Error in goal command execution"));
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
}

TEST_F(GoalCmd, ASupersededGoalLeavesTheNewerGoalAlone) {
  pipeline_.block = true;
  pipeline_.slow_unwind = true;
  // Only the first goal is scripted. The second prompt therefore stays open until submit() answers
  // it, which lets the test look at the state in between.
  app_.block_when_unscripted = true;
  app_.inputs.push_back("first goal");
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> first = aio::spawn(goal_cmd(session_.command_context(), {}), "first goal");
    const std::function<bool()> first_running = [this] { return pipeline_.runs.size() == 1; };
    co_await until(first_running);

    aio::Task<> second = aio::spawn(goal_cmd(session_.command_context(), {}), "second goal");
    const std::function<bool()> second_waiting = [this] {
      // Two conditions: the first workflow has seen its cancellation, and a prompt is pending that
      // submit() can complete.
      return pipeline_.cancelled == 1 && app_.input_future && !app_.input_future->done();
    };
    co_await until(second_waiting);
    app_.submit("second goal");
    const std::function<bool()> second_running = [this] { return pipeline_.runs.size() == 2; };
    co_await until(second_running);
    // A copy of the handle taken before the first command ends, to tell whether its cleanup has
    // changed the slot.
    const aio::Task<> second_workflow = field();

    pipeline_.unwound.set();  // the first workflow finishes unwinding now
    co_await first;
    // The first command ends while the second owns the shared state, so it must not empty the
    // slot, hand back the box or reset the mode.
    EXPECT_TRUE(field() == second_workflow);
    EXPECT_EQ(hand_backs(), 0);
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_GOAL);

    pipeline_.slow_unwind = false;
    // Lets the second workflow finish normally. Its command is now the owner, so it makes the one
    // hand-back counted below.
    pipeline_.release.set();
    co_await second;
  }());
  EXPECT_EQ(pipeline_.runs[1].text, "second goal");
  EXPECT_TRUE(logged("WARNING Cancelling the previous goal task before starting another."));
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
}

}  // namespace
}  // namespace vilmep::testing
