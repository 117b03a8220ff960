// The chat's goal launch with a scripted terminal and a scripted goal workflow and chat mode:
// the hand-off, the outcome messages, empty submissions, the reset key and errors.
#include "vilmep/goals/start_goal.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using testing::Call;
using testing::FakeTerminalApp;
using testing::LogCapture;
using testing::Printed;
using testing::SessionFixture;
using testing::TempDir;

// Drives the hand-off from chat to goal with a fake terminal and scripted callbacks in place of
// the goal workflow and chat mode. A typical test queues the user's input and calls launch(),
// which runs the tool, absorbs the exception that ends the chat turn and waits for the background
// hand-off to finish. The assertions then read the terminal's prints and calls, the chat log and
// the workflow state. Tests that must act during the hand-off run their own coroutine on the loop
// instead.
const std::vector<Printed> kHandOffNotices = {
    {"\nExiting chat and launching a goal.", "yellow"},
    {"\nPlease review the proposed goal below; you may modify it before submitting. "
     "(Ctrl+S/Ctrl+Enter to submit)",
     "default"},
};
const Call kGoalInput{"enable_input", "Enter your goal here (Ctrl+S/Ctrl+Enter to submit)"};
const Call kCommandMode{"enable_input", ""};  // receive_command

json::Json assistant(std::string content) {
  return json::Json{{"role", "assistant"}, {"content", std::move(content)}};
}

// The entry that a launch adds to the chat log before any outcome. It carries the proposal after
// the #yolo removal, with its other blanks intact.
json::Json hand_off(const std::string& proposal) {
  return assistant("Launching the goal process with this proposed goal:\n\n" + proposal);
}

// The goal workflow and chat mode as the hand-off sees them, scripted.
struct ScriptedWorkflow {
  enum class Goal { kSucceeds, kFails, kEndsWithoutStatus, kThrows, kWaitsForever };
  Goal goal = Goal::kSucceeds;
  std::vector<std::string> goals_run;
  // Stays empty until a goal runs, so a comparison with a mode also proves that the goal was
  // started.
  std::optional<InputMode> mode_at_goal;
  std::vector<bool> chats;
  std::vector<bool> goal_task_set_at_chat;
  aio::Task<> newer_goal;  // when valid: the resumed chat starts it, as a second hand-off would

  // Static, with its arguments taken by value, so the coroutine frame holds the text and the
  // pointer itself. The object behind the pointer must outlive the task.
  static aio::Awaitable<void> run_goal(ScriptedWorkflow* self, std::string text) {
    // Recorded before the outcome is chosen, so goals that throw or wait forever are listed too.
    // The cancelling path in launch_and_wait polls this list to learn that the goal has started.
    self->goals_run.push_back(text);
    self->mode_at_goal = get_workflow_state().input_mode;
    WorkflowState& workflow = get_workflow_state();
    switch (self->goal) {
      case Goal::kSucceeds:
        workflow.issue->goal = text;
        // The mixed-case directives and the trailing blank are there to be stripped: the
        // completion message must read "Add a --flag option".
        workflow.issue->clarified_goal = "Add a --flag option #NO-CLARIFY #focus(src/*) ";
        // The boolean marks a deleted file, which the completion message shows as "(DELETED)"
        // after the path.
        workflow.issue->deltas = {{"src/a.py", false, "Added the flag"}, {"old.py", true, "Gone"}};
        workflow.goal_status = GoalStatus::SUCCESS;
        break;
      case Goal::kFails:
        workflow.goal_status = GoalStatus::FAILURE;
        break;
      case Goal::kEndsWithoutStatus:
        break;
      case Goal::kThrows:
        throw std::runtime_error("workflow broke");
      case Goal::kWaitsForever: {
        // Nothing sets this event, so cancelling the task is the only way out of the wait.
        aio::Event never;
        co_await never.wait();
      }
    }
    co_return;
  }

  static aio::Awaitable<void> run_chat(ScriptedWorkflow* self, bool should_continue) {
    self->chats.push_back(should_continue);
    WorkflowState& workflow = get_workflow_state();
    // Sampled at the moment the chat resumes, because the handle can be cleared later and a check
    // after the launch couldn't tell the difference.
    self->goal_task_set_at_chat.push_back(workflow.current_goal_task.valid());
    workflow.input_mode = InputMode::CHAT;
    if (self->newer_goal.valid()) workflow.current_goal_task = self->newer_goal;
    co_return;
  }

  // Both callbacks capture this object's address, so it must not be moved or destroyed while a
  // launch can still use them.
  GoalLaunchServices services() {
    return {[this](std::string text) { return run_goal(this, std::move(text)); },
            [this](bool should_continue) { return run_chat(this, should_continue); }};
  }
};

// The goal launch of the running test, which its fixture sets.
GoalLaunchServices* test_launch = nullptr;

// start_goal with the running test's goal launch.
aio::Awaitable<std::string> launch_goal(std::string goal) {
  // Follows the pointer without a check, so it may be called only while a StartGoalTest fixture
  // exists.
  return start_goal(std::move(goal), *test_launch);
}

class StartGoalTest : public ::testing::Test {
 protected:
  StartGoalTest() : launch_(workflow_.services()) { test_launch = &launch_; }
  ~StartGoalTest() override { test_launch = nullptr; }

  // Calls the tool; answers its text, or none when it ended the chat turn. Then waits until the
  // hand-off has ended, cancelling the running goal first when `cancel_goal` is set.
  std::optional<std::string> launch(std::string proposal, bool cancel_goal = false) {
    return aio::run(launch_and_wait(std::move(proposal), cancel_goal ? &workflow_ : nullptr));
  }

  // With `cancel_goal`, cancels the running goal once it has started.
  static aio::Awaitable<std::optional<std::string>> launch_and_wait(
      std::string proposal, const ScriptedWorkflow* cancel_goal) {
    // Stays empty when the tool throws VilmepAbortChat. Callers can thus tell a launch, which
    // gives nullopt, from a refused proposal, which gives the tool's text.
    std::optional<std::string> answer;
    try {
      answer = co_await launch_goal(std::move(proposal));
    } catch (const VilmepAbortChat&) {
    }
    if (cancel_goal != nullptr) {
      // The goal runs in a background task, so the loop is given turns until it has begun.
      // Cancelling earlier would not exercise a running goal.
      while (cancel_goal->goals_run.empty())
        co_await aio::yield_now();
      get_workflow_state().current_goal_task.cancel();
    }
    // The hand-off outlives the tool call, so it has to finish inside this run of the loop, before
    // the test reads any result.
    co_await settle();
    co_return answer;
  }

  // Waits until every background task has ended.
  static aio::Awaitable<void> settle() {
    // Checked again after each wait, since a task may add another one before it ends.
    while (!get_state().background_tasks.empty()) {
      std::vector<aio::AnyTask> tasks = get_state().background_tasks.tasks();
      co_await aio::wait_all(tasks);
    }
  }

  std::vector<json::Json>& chat_log() { return session_.store.chat.chat_log; }
  WorkflowState& workflow() { return session_.store.workflow; }

  // The order of the members matters: the session takes the directory and the terminal, and the
  // services point into workflow_, so each must be declared after what it uses.
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
  ScriptedWorkflow workflow_;
  GoalLaunchServices launch_;
};

TEST_F(StartGoalTest, AnEmptyProposalLaunchesNothing) {
  // Each proposal is empty once control characters, #yolo in either case and blanks are gone. In
  // the last one, dropping \x01 turns "#yo\x01lo" into "#yolo", which is then removed as well.
  for (const char* proposal : {"", " \n\t ", "#yolo", " #YOLO #yolo\n", "\x1b[2J\x07 #yo\x01lo"}) {
    EXPECT_EQ(launch(proposal), std::string(kEmptyGoalProposal)) << proposal;
  }
  EXPECT_TRUE(chat_log().empty());
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_TRUE(app_.calls.empty());
  EXPECT_TRUE(workflow_.goals_run.empty());
}

TEST_F(StartGoalTest, ASuccessfulGoalIsReportedAndTheChatResumes) {
  app_.inputs = {"  Add a flag #commit  \n"};
  // Removing the inner "#yolo" from "#YO#yoloLO" joins the rest into "#YOLO", so a single pass
  // would leave a working directive behind.
  EXPECT_EQ(launch("  Add a flag #commit #YO#yoloLO\n"), std::nullopt);

  // The proposal lost its #yolo everywhere; the rest stayed as the model wrote it.
  EXPECT_EQ(app_.input_box.text(), "  Add a flag #commit \n\n\n#no-clarify");
  EXPECT_EQ(app_.printed, kHandOffNotices);
  EXPECT_EQ(app_.calls, (std::vector<Call>{kGoalInput, {"listen_for_input", ""}}));
  // The goal receives the trimmed submission with #commit still in it, since directives other than
  // #yolo are left for the workflow.
  EXPECT_EQ(workflow_.goals_run, std::vector<std::string>{"Add a flag #commit"});
  EXPECT_EQ(workflow_.mode_at_goal, InputMode::WAITING_FOR_GOAL);
  EXPECT_EQ(workflow().last_goal, "Add a flag #commit");
  EXPECT_EQ(chat_log(), (std::vector<json::Json>{
                            hand_off("  Add a flag #commit \n"),
                            assistant("Goal completed.\n\nFinal goal: Add a --flag option\n\n"
                                      "Changes made:\n- `src/a.py`: Added the flag\n"
                                      "- `old.py` (DELETED): Gone"),
                        }));
  EXPECT_EQ(session_.store.chat.visible_chat_log, chat_log());
  EXPECT_EQ(workflow_.chats, std::vector<bool>{true});
  // After a success the goal's handle is already cleared when the chat resumes.
  EXPECT_EQ(workflow_.goal_task_set_at_chat, std::vector<bool>{false});
  EXPECT_FALSE(workflow().current_goal_task.valid());
  EXPECT_EQ(workflow().input_mode, InputMode::CHAT);  // no return to command mode
}

// Control characters go before the directive is looked for: once gone, "#yo\u0007lo" would read
// "#yolo", so the proposal reaches the box without it, and without the escape sequences.
TEST_F(StartGoalTest, AYoloHiddenByControlCharactersIsRemovedToo) {
  app_.inputs = {"Add a flag"};
  EXPECT_EQ(launch("Add a flag #yo\u0007lo #y\x1b[1mol\x1b[0mo\n"), std::nullopt);
  // The two blanks are the ones that stood before each removed directive, which shows that only
  // the directives and control characters were cut.
  EXPECT_EQ(app_.input_box.text(), "Add a flag  \n\n\n#no-clarify");
}

TEST_F(StartGoalTest, AGoalWithoutSuccessAppendsTheFailureMessage) {
  for (const auto goal :
       {ScriptedWorkflow::Goal::kFails, ScriptedWorkflow::Goal::kEndsWithoutStatus}) {
    workflow_.goal = goal;
    // Both outcomes run in one session, so the records of the first are emptied to keep the exact
    // comparisons valid for the second.
    workflow_.chats.clear();
    chat_log().clear();
    app_.inputs = {"Fix it"};
    launch("Fix it");
    EXPECT_EQ(chat_log(), (std::vector<json::Json>{
                              hand_off("Fix it"),
                              assistant("The goal workflow did not complete successfully."),
                          }));
    EXPECT_EQ(workflow_.chats, std::vector<bool>{true});
    // Unlike after a success, the handle is still set when the chat resumes and is cleared only by
    // the time the hand-off has ended.
    EXPECT_EQ(workflow_.goal_task_set_at_chat.back(), true);
    EXPECT_FALSE(workflow().current_goal_task.valid());
  }
}

TEST_F(StartGoalTest, AnEmptySubmissionResumesTheChatWithoutAGoal) {
  // These values stand for an earlier goal. An empty submission must leave both alone, as no new
  // goal has replaced it.
  workflow().last_goal = "earlier";
  workflow().goal_status = GoalStatus::FAILURE;
  app_.inputs = {" \n "};
  launch("Fix it");
  EXPECT_EQ(app_.printed.back(), (Printed{"\nGoal input cancelled or empty.", "yellow"}));
  EXPECT_TRUE(workflow_.goals_run.empty());
  EXPECT_EQ(workflow_.chats, std::vector<bool>{true});
  EXPECT_EQ(chat_log(), std::vector<json::Json>{hand_off("Fix it")});
  EXPECT_EQ(workflow().last_goal, "earlier");
  EXPECT_EQ(workflow().goal_status, GoalStatus::FAILURE);
}

TEST_F(StartGoalTest, TheResetKeyWhileEditingEndsInCommandMode) {
  LogCapture log("vilmep.ai.tools.start_goal");
  // No input is scripted, so the prompt stays pending and the test can cancel it.
  app_.block_when_unscripted = true;
  aio::run([](FakeTerminalApp& app) -> aio::Awaitable<void> {
    try {
      co_await launch_goal("Fix it");
    } catch (const VilmepAbortChat&) {
    }
    // The input future appears only once the hand-off has reached its prompt; before that there is
    // nothing to cancel.
    while (!app.input_future)
      co_await aio::yield_now();
    app.input_future->cancel();  // what the reset key does
    co_await settle();
  }(app_));
  // The exact match also proves that a cancelled prompt is not logged as an error.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG Goal launch was cancelled by the user."});
  EXPECT_EQ(app_.calls.back(), kCommandMode);
  EXPECT_EQ(workflow().input_mode, InputMode::COMMAND);
  EXPECT_TRUE(workflow_.chats.empty());
  EXPECT_EQ(chat_log(), std::vector<json::Json>{hand_off("Fix it")});
}

TEST_F(StartGoalTest, ASubmissionMadeAsSoonAsTheProposalShowsIsTaken) {
  app_.block_when_unscripted = true;
  aio::run([](FakeTerminalApp& app) -> aio::Awaitable<void> {
    try {
      co_await launch_goal("Fix it");
    } catch (const VilmepAbortChat&) {
    }
    // Waits for the proposal text and not for the input future, so the submission comes at the
    // earliest moment a user could react to what is shown.
    while (!app.input_box.text().ends_with("#no-clarify"))
      co_await aio::yield_now();
    app.submit("Fix it");  // the submit key, with no pause of the handler in between
    // The limit of 100 turns makes a lost submission fail the final check instead of hanging the
    // test.
    for (int turn = 0; turn < 100 && !get_workflow_state().last_goal; ++turn)
      co_await aio::yield_now();
    // A lost submission leaves the hand-off waiting: end it as the reset key would.
    if (app.input_future && !app.input_future->done()) app.input_future->cancel();
    co_await settle();
  }(app_));
  EXPECT_EQ(workflow_.goals_run, std::vector<std::string>{"Fix it"});
}

TEST_F(StartGoalTest, ACancelledGoalEndsInCommandModeWithoutAnOutcome) {
  workflow_.goal = ScriptedWorkflow::Goal::kWaitsForever;
  app_.inputs = {"Fix it"};
  launch("Fix it", /*cancel_goal=*/true);
  EXPECT_EQ(workflow_.goals_run, std::vector<std::string>{"Fix it"});
  EXPECT_EQ(app_.calls.back(), kCommandMode);
  EXPECT_TRUE(workflow_.chats.empty());
  // Only the hand-off is logged: a cancelled goal gets neither the completion nor the failure
  // message.
  EXPECT_EQ(chat_log(), std::vector<json::Json>{hand_off("Fix it")});
  EXPECT_FALSE(workflow().current_goal_task.valid());
}

TEST_F(StartGoalTest, AnErrorOfTheGoalIsReportedInRedAndEndsInCommandMode) {
  LogCapture log("vilmep.ai.tools.start_goal");
  workflow_.goal = ScriptedWorkflow::Goal::kThrows;
  app_.inputs = {"Fix it"};
  launch("Fix it");
  EXPECT_EQ(app_.printed.back(), (Printed{"\nAn error occurred during goal processing.", "red"}));
  ASSERT_FALSE(log.lines().empty());
  // Only the start of the first log line is fixed, which leaves the rest of the error text free to
  // change.
  EXPECT_TRUE(log.lines().front().starts_with("ERROR Error in goal launch execution"));
  EXPECT_EQ(app_.calls.back(), kCommandMode);
  EXPECT_TRUE(workflow_.chats.empty());
  EXPECT_EQ(chat_log(), std::vector<json::Json>{hand_off("Fix it")});
}

TEST_F(StartGoalTest, WithoutTheWorkflowTheHandOffEndsWithTheErrorLine) {
  // The launch pointer refers to this member, so emptying it here takes both callbacks away from
  // the coming launch. The resulting error is reported to the user like one thrown by the goal.
  launch_ = {};
  app_.inputs = {"Fix it"};
  launch("Fix it");
  EXPECT_EQ(app_.printed.back(), (Printed{"\nAn error occurred during goal processing.", "red"}));
  EXPECT_EQ(app_.calls.back(), kCommandMode);
}

aio::Awaitable<void> wait_for(aio::Event* event) {
  co_await event->wait();
}

TEST_F(StartGoalTest, AnEndingHandOffLeavesANewerGoalInPlace) {
  workflow_.goal = ScriptedWorkflow::Goal::kFails;
  app_.inputs = {"Fix it"};
  aio::run([](ScriptedWorkflow& scripted) -> aio::Awaitable<void> {
    aio::Event never;
    // The resumed chat installs this task as the current goal while the first hand-off is still
    // finishing. That hand-off may clear the handle only if it is still its own.
    scripted.newer_goal = aio::spawn(wait_for(&never));
    try {
      co_await launch_goal("Fix it");
    } catch (const VilmepAbortChat&) {
    }
    co_await settle();
    EXPECT_EQ(get_workflow_state().current_goal_task, scripted.newer_goal);
    // Task handles must not outlive the loop.
    scripted.newer_goal.cancel();
    // The task waits on an event in this coroutine's frame, so its cancellation must have
    // completed before the frame goes away.
    std::vector<aio::AnyTask> newer{scripted.newer_goal};
    co_await aio::wait_all(newer);
    scripted.newer_goal = {};
    get_workflow_state().current_goal_task = {};
  }(workflow_));
}

TEST(GoalCompletionMessage, NamesTheFinalGoalAndEachChange) {
  // The final goal is picked in the order clarified goal, goal, submitted text, and an empty value
  // counts as missing. Directives are stripped at each stage, so "#yolo Submitted" gives
  // "Submitted". The last case also shows that a change with an empty path and description still
  // gets its line.
  const struct {
    const char* what;
    std::optional<std::string> clarified;
    std::string goal;
    std::vector<FileDelta> deltas;
    std::string content;
  } cases[] = {
      {"the clarified goal without directives, no changes",
       "Do it #commit #FOCUS(src/*) #thinking(more)",
       "ignored",
       {},
       "Goal completed.\n\nFinal goal: Do it\n\nChanges made:\nNo code changes were generated."},
      {"an empty clarified goal gives the goal",
       "",
       "The goal #no-clarify",
       {},
       "Goal completed.\n\nFinal goal: The goal\n\nChanges made:\nNo code changes were generated."},
      {"neither gives the submitted text",
       std::nullopt,
       "",
       {{"", false, ""}},
       "Goal completed.\n\nFinal goal: Submitted\n\nChanges made:\n- ``: "},
  };
  for (const auto& c : cases) {
    Issue issue;
    issue.clarified_goal = c.clarified;
    issue.goal = c.goal;
    issue.deltas = c.deltas;
    EXPECT_EQ(build_goal_completion_message(issue, "#yolo Submitted"), assistant(c.content))
        << c.what;
  }
}

}  // namespace
}  // namespace vilmep
