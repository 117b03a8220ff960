// /epic around stand-ins for the goal workflow, with the real goals-file reader and goal
// sequencer working on a goals file in a temporary project.
#include "vilmep/command_handlers/epic_cmd.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::epic_cmd;

// Drives the epic command through scripted terminal input and checks the stages it chains: the
// prompt and planning workflow, the Y/N offer, and the pass over the goals file. Two hooks are
// replaced, one for the planning run and one for the single goals, so a test sets the outcome
// through pipeline_ and reads the result from the recorded terminal calls, goals_run_, the goals
// file and the shared workflow state. Whatever the outcome, the input box must come back exactly
// once.
const std::vector<Printed> kOffer = {
    {"\nWould you like to start working on the newly created goals?", "default"},
    {"  (Y) Start working on these goals", "green"},
    {"  (N) Return to command input", "red"},
};

class EpicCmd : public CommandTaskTest {
 protected:
  EpicCmd() {
    install({.goal_pipeline = [this](goal_pipeline::GoalRequest request) {
      return pipeline_.run(std::move(request));
    }});
    // The sequencer runs single goals through this separate hook, so pipeline_.runs holds only the
    // epic's own planning run and goals_run_ only the goals taken from the file.
    services().goal_sequencer.goal_pipeline = [this](std::string text, std::optional<std::string>) {
      return run_goal(std::move(text));
    };
    // The two goals differ on purpose: the first has an unticked status line, the second none.
    // Both forms must be picked up as work to do.
    write_file(goals_file(),
               "# ===GOAL===\n- [ ] **Complete**\nFirst goal\n# ===GOAL===\nSecond goal\n");
    pipeline_.epic_record = json::Json{{"goals", json::Json::array({"First goal", "Second goal"})},
                                       {"file", goals_file().string()}};
  }

  std::filesystem::path goals_file() const { return dir_ / ".vilmep/shop.md"; }
  aio::Awaitable<void> run_goal(std::string text) {
    goals_run_.push_back(std::move(text));
    get_workflow_state().goal_status = GoalStatus::SUCCESS;
    co_return;
  }
  // Judged by the recorded question, not by the printed offer, so it holds only if the user was
  // really asked.
  bool offered() const {
    return std::find(app_.calls.begin(), app_.calls.end(), Call{"get_choice", "y,n"}) !=
           app_.calls.end();
  }

  FakePipeline pipeline_;
  std::vector<std::string> goals_run_;
};

TEST_F(EpicCmd, WordsAreRefused) {
  aio::run(epic_cmd(session_.command_context(), {"big", "plan"}));
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{{"\nError: /epic does not accept parameters. Usage: /epic", "red"}}));
  EXPECT_TRUE(pipeline_.runs.empty());
  // Even a refusal hands the box back, unlike the refusals of /goal, which make no terminal call.
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
}

TEST_F(EpicCmd, AcceptedGoalsAreWorkedThroughAndTickedOff) {
  app_.inputs.push_back("Build a shop");
  app_.choices.push_back("Y");
  aio::run(epic_cmd(session_.command_context(), {}));
  ASSERT_EQ(pipeline_.runs.size(), 1u);
  EXPECT_TRUE(pipeline_.runs[0].epic);
  // The offer must be the last thing printed, so working through the goals adds no lines of its
  // own after it.
  const std::vector<Printed> tail(app_.printed.end() - 3, app_.printed.end());
  EXPECT_EQ(tail, kOffer);
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
  EXPECT_NE(
      std::find(app_.calls.begin(), app_.calls.end(), Call{"disable_input", "Working on goals"}),
      app_.calls.end());
  EXPECT_EQ(goals_run_, (std::vector<std::string>{"First goal", "Second goal"}));
  const std::string ticked = read_file(goals_file());
  EXPECT_EQ(ticked.find("- [ ]"), std::string::npos) << ticked;
  EXPECT_FALSE(get_workflow_state().current_goals_iteration_task.valid());
  EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
  EXPECT_EQ(hand_backs(), 1);
}

// No case may reach the goals, and only the one with a choice may ask. The fixture is shared by
// all rounds, so each round sets its own starting state.
TEST_F(EpicCmd, OutcomesThatEndWithoutGoals) {
  struct Case {
    const char* name;
    std::string answer;  // the epic text typed
    GoalStatus status;   // the workflow's outcome
    bool record;         // whether the workflow leaves the epic record
    std::string choice;  // "" when no question is expected
  };
  const std::vector<Case> cases = {
      {"the workflow failed", "Build a shop", GoalStatus::FAILURE, true, ""},
      {"no goals file", "Build a shop", GoalStatus::SUCCESS, false, ""},
      {"the user said no", "Build a shop", GoalStatus::SUCCESS, true, "n"},
      {"an empty epic after a successful one", " ", GoalStatus::SUCCESS, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What an earlier successful epic left behind.
    get_workflow_state().goal_status = GoalStatus::SUCCESS;
    // Stale success is planted before each round. It matters most for the blank epic: the workflow
    // never runs there, so nothing overwrites the old status and record, and the command must
    // still not offer the old goals.
    get_workflow_state().epic = pipeline_.epic_record;
    app_.calls.clear();
    app_.inputs = {c.answer};
    if (!c.choice.empty()) app_.choices = {c.choice};
    pipeline_.status = c.status;
    if (!c.record) pipeline_.epic_record.reset();
    aio::run(epic_cmd(session_.command_context(), {}));
    EXPECT_EQ(offered(), !c.choice.empty());
    EXPECT_TRUE(goals_run_.empty());
    EXPECT_EQ(hand_backs(), 1);
    EXPECT_FALSE(get_workflow_state().epic_input_restoration_owned);
    // Puts back the record that the "no goals file" case removed. Its goals list is empty from
    // here on, yet "the user said no" still expects the question, so the offer doesn't depend on
    // that list.
    pipeline_.epic_record =
        json::Json{{"goals", json::Json::array()}, {"file", goals_file().string()}};
  }
}

TEST_F(EpicCmd, FullAutoStartsTheGoalsWithoutAsking) {
  pipeline_.full_auto = true;
  app_.inputs.push_back("Build a shop #full-auto");
  aio::run(epic_cmd(session_.command_context(), {}));
  EXPECT_FALSE(offered());
  // The "Working on goals" call belongs to the path where the user accepted the offer, so it must
  // be absent here.
  EXPECT_EQ(
      std::find(app_.calls.begin(), app_.calls.end(), Call{"disable_input", "Working on goals"}),
      app_.calls.end());
  EXPECT_EQ(goals_run_.size(), 2u);
  EXPECT_EQ(hand_backs(), 1);
}

TEST_F(EpicCmd, AnUnreadableGoalsFileIsOneRedLine) {
  // Full auto skips the question, so the missing file is met in the goal iteration itself without
  // a scripted choice.
  pipeline_.full_auto = true;
  pipeline_.epic_record =
      json::Json{{"goals", json::Json::array()}, {"file", (dir_ / ".vilmep/missing.md").string()}};
  app_.inputs.push_back("Build a shop");
  aio::run(epic_cmd(session_.command_context(), {}));
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nAn error occurred during epic goal iteration.", "red"}));
  EXPECT_TRUE(logged_prefix("ERROR Unexpected error during epic goal iteration"));
  // The task slot must be emptied on failure too, not just after a completed pass.
  EXPECT_FALSE(get_workflow_state().current_goals_iteration_task.valid());
  EXPECT_EQ(hand_backs(), 1);
}

}  // namespace
}  // namespace vilmep::testing
