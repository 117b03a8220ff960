// The goal workflow driver: its gates, the clarification decision, the outcome on cancellation
// and failure, the input hand-back and the time-saved line.
#include "vilmep/goal_pipeline/goal_pipeline.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/session/project_notes.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFailed = "\nFailed to complete goal.";
// The scripted picker answers no files, and an empty pick is asked once more.
constexpr int kOnePick = 2;

class GoalPipelineDriver : public GoalWorkflowTest {
 protected:
  // Leaves approvals behind, as a previous goal would.
  void approve_things() {
    get_workflow_state().approved_shell_commands = {"make clean"};
    get_workflow_state().approved_mcp_invocations = {{"srv", "tool", "{}", "{}"}};
    issue().yolo.set(true);
  }
  void expect_approvals_cleared(const std::string& what) {
    EXPECT_TRUE(get_workflow_state().approved_shell_commands.empty()) << what;
    EXPECT_TRUE(get_workflow_state().approved_mcp_invocations.empty()) << what;
    EXPECT_FALSE(issue().yolo.get()) << what;
  }
  int count(const std::string& format) const {
    return static_cast<int>(std::count(models_.asked.begin(), models_.asked.end(), format));
  }
};

TEST_F(GoalPipelineDriver, TimeSavedLine) {
  struct Case {
    double hours, rate;
    std::string time, cost, rate_piece;
  };
  const std::vector<Case> cases = {
      {2.5, 50, "2h 30m", "$125", " [$50/h]"},       {2.5, 62.5, "2h 30m", "$156", " [$62.50/h]"},
      {3, 62.5, "3h 0m", "$188", " [$62.50/h]"},     {1234.5, 1, "1234h 30m", "$1,234", " [$1/h]"},
      {1235.5, 1, "1235h 30m", "$1,236", " [$1/h]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        goal_pipeline::time_saved_line(c.hours, c.rate),
        (StyledText{{"\nPS: You saved ~" + c.time + " of developer time, saving you ~", "white"},
                    {c.cost, "green"},
                    {c.rate_piece, "default"}}))
        << c.hours << " at " << c.rate;
  }
}

TEST_F(GoalPipelineDriver, SignInGateStopsBeforeAnyWork) {
  struct Case {
    std::string what;
    std::optional<std::string> user_id, token;
    bool owned;  // the /epic command hands the input back itself
  };
  const std::vector<Case> cases = {
      {"no token", "uid-1", std::nullopt, false},
      {"empty token", "uid-1", "", false},
      {"no user", std::nullopt, "token", false},
      {"the /epic command owns the input", "", "token", true},
  };
  for (const Case& c : cases) {
    app_.calls.clear();
    approve_things();
    get_workflow_state().goal_status = GoalStatus::SUCCESS;
    get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
    get_workflow_state().epic_input_restoration_owned = c.owned;
    session().auth.user_id = c.user_id;
    session().auth.firebase_id_token = c.token;
    run_goal("Add a greeting");
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{{"\nYou must be logged in to use Vilmep.", "red"}}))
        << c.what;
    EXPECT_FALSE(status().has_value()) << c.what;
    EXPECT_TRUE(models_.asked.empty()) << c.what;
    expect_approvals_cleared(c.what);
    EXPECT_EQ(get_workflow_state().input_mode,
              c.owned ? InputMode::WAITING_FOR_TEXT : InputMode::COMMAND)
        << c.what;
    EXPECT_EQ(app_.calls.back().op, c.owned ? "disable_input" : "enable_input") << c.what;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(GoalPipelineDriver, BalanceGateStopsBeforeAnyWork) {
  put_billing(0, false);
  run_goal("Add a greeting");
  EXPECT_EQ(app_.printed.back(), (Printed{"\nInsufficient balance, unable to continue.", "red"}));
  EXPECT_FALSE(status().has_value());
  EXPECT_TRUE(models_.asked.empty());
  EXPECT_THAT(events(), Contains("vm_low_balance"));
}

TEST_F(GoalPipelineDriver, AnUnreadableBalanceIsNotCalledInsufficient) {
  // The backend is down when the balance is read.
  standin().script(test_support::BackendStandin::kFirestore,
                   test_support::StandinReply::json(503, json::Json::object()));
  run_goal("Add a greeting");
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nUnable to retrieve your current balance. "
                                                 "Please check your connection or try again "
                                                 "later.",
                                                 "red"}}));
  EXPECT_FALSE(status().has_value());
  EXPECT_TRUE(models_.asked.empty());
  EXPECT_THAT(events(), Not(Contains(HasSubstr("vm_low_balance"))));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(GoalPipelineDriver, ClarificationFollowsTheDirectives) {
  const Printed full_auto{"\n#full-auto directive detected. Skipping clarification step.",
                          "yellow"};
  const Printed no_clarify{"\n#no-clarify directive detected. Skipping clarification step.",
                           "yellow"};
  struct Case {
    std::string directives;
    std::optional<Printed> skipped;  // none: the questions are asked
  };
  const std::vector<Case> cases = {
      {"#full-auto", full_auto},
      {"#full-auto #clarify", std::nullopt},
      {"#full-auto #no-clarify", full_auto},
      {"#no-clarify", no_clarify},
      {"#no-clarify #clarify", std::nullopt},
      {"", std::nullopt},
  };
  models_.failing = {"Proposal"};  // the run ends at the plan; only clarification matters here
  for (const Case& c : cases) {
    models_.asked.clear();
    run_goal("Add a greeting " + c.directives);
    EXPECT_EQ(count("Questions"), c.skipped ? 0 : 1) << c.directives;
    if (c.skipped) {
      EXPECT_TRUE(printed(*c.skipped)) << c.directives;
    }
    EXPECT_FALSE(printed(full_auto) && printed(no_clarify)) << c.directives;
    EXPECT_EQ(count("Selections"), kOnePick) << c.directives;
    EXPECT_EQ(status(), GoalStatus::FAILURE) << c.directives;
  }
}

TEST_F(GoalPipelineDriver, AnsweredQuestionsPickTheFilesAgain) {
  models_.failing = {"Proposal"};
  models_.questions = json::Json::array({"Which language?"});
  app_.inputs = {"Python", ""};  // the question and the catch-all one
  run_goal("Add a greeting #clarify");
  EXPECT_EQ(count("Questions"), 2);
  EXPECT_EQ(count("Selections"), 2 * kOnePick);
  ASSERT_TRUE(issue().clarification.has_value());
  EXPECT_EQ(issue().clarification->size(), 2u);
}

TEST_F(GoalPipelineDriver, CancellingAtPlanReviewGivesCancelled) {
  app_.block_when_unscripted = true;
  models_.plan = proposal_plan({"hello.txt"}, 3);
  approve_things();
  auto at_review = [this] {
    return std::any_of(app_.calls.begin(), app_.calls.end(),
                       [](const Call& call) { return call.op == "get_choice"; });
  };
  EXPECT_TRUE(run_and_drain(
      cancel_once(goal_pipeline::goal_pipeline("Add a greeting #no-clarify"), at_review)));
  EXPECT_EQ(status(), GoalStatus::CANCELLED);
  expect_approvals_cleared("cancelled");
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(app_.calls.back().op, "enable_input");
  EXPECT_EQ(count("GoalDeltas"), 0);
  for (const Printed& p : app_.printed)
    EXPECT_FALSE(p.text.starts_with(kFailed)) << p.text;
  EXPECT_THAT(events(), Not(Contains(HasSubstr("vm_goal_fail"))));
}

TEST_F(GoalPipelineDriver, AGoalUnwindingAfterAResetLeavesTheInputBoxToIt) {
  app_.block_when_unscripted = true;
  models_.plan = proposal_plan({"hello.txt"}, 3);
  std::size_t calls_at_reset = 0;
  // The reset has handed the box back and the user has begun the next goal when this one ends.
  auto reset_at_review = [&] {
    const bool at_review = std::any_of(app_.calls.begin(), app_.calls.end(),
                                       [](const Call& call) { return call.op == "get_choice"; });
    if (!at_review) return false;
    ++get_state().tasks.resets;
    get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
    calls_at_reset = app_.calls.size();
    return true;
  };
  EXPECT_TRUE(run_and_drain(
      cancel_once(goal_pipeline::goal_pipeline("Add a greeting #no-clarify"), reset_at_review)));
  EXPECT_EQ(status(), GoalStatus::CANCELLED);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::WAITING_FOR_GOAL);
  for (std::size_t i = calls_at_reset; i < app_.calls.size(); ++i)
    EXPECT_NE(app_.calls[i].op, "enable_input") << i;
}

TEST_F(GoalPipelineDriver, AThrowingRunnerGivesFailure) {
  models_.failing = {"Selections"};
  approve_things();
  run_goal("Add a greeting #full-auto");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nFailed to complete goal. model down for Selections", "red"}));
  EXPECT_EQ(count("Proposal"), 0);
  expect_approvals_cleared("failure");
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR \nFailed to complete goal.")));
  EXPECT_THAT(events(), Contains(HasSubstr("vm_goal_fail")));
}

TEST_F(GoalPipelineDriver, AFailedEpicSaysEpic) {
  models_.failing = {"EpicGoals"};
  run_goal("Build the login page #full-auto", /*epic=*/true);
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nFailed to complete epic. model down for EpicGoals", "red"}));
}

TEST_F(GoalPipelineDriver, TheGoalSequencerRunsGoalsThroughTheDriver) {
  session().auth.firebase_id_token.reset();
  auto goal_set = std::make_shared<json::Json>(json::Json{
      {"goals", json::Json::array({{{"text", "Add a greeting"}, {"complete", false}}})}});
  EXPECT_EQ(run(goal_sequencer(goal_pipeline::sequencer_services(), goal_set)),
            EpicIterationStatus::FAILED);
  EXPECT_TRUE(printed({"\nYou must be logged in to use Vilmep.", "red"}));
  EXPECT_EQ(load_last_goal(), "Add a greeting");
}

}  // namespace
}  // namespace vilmep::testing
