// The clarification rounds against the real questioner and refiner steps with scripted models.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/session/project_notes.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/goal_pipeline/runner_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::Not;
using Texts = std::vector<std::string>;

const std::string kCatchAll(CATCH_ALL_QUESTION);

class ClarificationRounds : public RunnerTest {
 protected:
  std::size_t refiner_calls() const { return calls_for(reply_schemas::ClarifiedGoal()).size(); }
  std::size_t questioner_calls() const { return calls_for(reply_schemas::Questions()).size(); }
};

TEST_F(ClarificationRounds, BlankAnswersTakeTheirDefaultsAndAnswersAreStripped) {
  goal("Add caching");
  models.questions.push_back(
      Texts{"Size?", "Colour?", "is there anything else you'd like to add?"});
  models.questions.push_back(Texts{});
  models.refinements.push_back("Add caching of 100 red items.");
  app.inputs = {"", "  red \n", "", " \t\n"};

  run(goal_pipeline::run_goal_questioner());

  const std::vector<Clarification> expected = {
      {"Size?", "Implementer to decide"},
      {"Colour?", "red"},
      {"is there anything else you'd like to add?", "Implementer to decide"},
      {kCatchAll, "No"}};
  EXPECT_EQ(issue().clarification, expected);
  for (const Printed& line :
       {Printed{"\nQ1: Size?", "default", {}}, Printed{"A1: Implementer to decide", "blue", {}},
        Printed{"A2: red", "blue", {}}, Printed{"\nQ4: " + kCatchAll, "default", {}},
        Printed{"A4: No", "blue", {}}}) {
    EXPECT_TRUE(printed(line)) << line.text;
  }
  EXPECT_EQ(app.calls.back(), (Call{"disable_input", "Thinking about the goal"}));
  EXPECT_THAT(app.calls,
              Contains(Call{"enable_input", "Enter your answer (Ctrl+S/Ctrl+Enter to submit)"}));
  EXPECT_EQ(questioner_calls(), 2u);
  EXPECT_EQ(refiner_calls(), 1u);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(ClarificationRounds, NoQuestionsLeaveTheGoalAsTyped) {
  for (const bool epic : {false, true}) {
    SCOPED_TRACE(epic ? "epic" : "goal");
    get_workflow_state().workflow_mode = epic ? WorkflowMode::EPIC : WorkflowMode::GOAL;
    get_workflow_state().epic = json::Json::object();
    goal("Build auth #commit");
    models.questions.push_back(Texts{});
    app.printed.clear();
    app.calls.clear();

    run(goal_pipeline::run_goal_questioner(epic));

    EXPECT_EQ(issue().clarification, std::vector<Clarification>{});
    EXPECT_EQ(issue().clarified_goal, "Build auth");
    EXPECT_EQ(refiner_calls(), 0u);
    EXPECT_EQ(app.printed,
              (std::vector<Printed>{{"\nNo further clarification needed.", "green", {}}}));
    EXPECT_EQ(app.calls, (std::vector<Call>{{"disable_input", epic ? "Thinking about the epic"
                                                                   : "Thinking about the goal"}}));
    const json::Json epic_map = epic ? json::Json{{"text", "Build auth"}} : json::Json::object();
    EXPECT_EQ(get_workflow_state().epic, epic_map);
  }
}

TEST_F(ClarificationRounds, StopsAfterFiveAnsweredRounds) {
  goal("Add caching");
  for (int round = 1; round <= 6; ++round) {
    models.questions.push_back(Texts{"Round " + std::to_string(round) + "?"});
    models.refinements.push_back("Version " + std::to_string(round));
    app.inputs.push_back("yes");
    app.inputs.push_back("");
  }
  run(goal_pipeline::run_goal_questioner());

  EXPECT_EQ(questioner_calls(), 5u);
  EXPECT_EQ(refiner_calls(), 5u);
  EXPECT_EQ(issue().clarification->size(), 10u);
  EXPECT_EQ(issue().clarified_goal, "Version 5");
  EXPECT_EQ(count_printed("\nQ1: Round 5?"), 1u);
  EXPECT_EQ(count_printed("\nQ2: " + kCatchAll), 5u);
  EXPECT_EQ(count_printed("\nPlease provide answers to the following questions."), 5u);
  EXPECT_EQ(app.printed.back(), (Printed{"\nNo further clarification needed.", "green", {}}));
}

TEST_F(ClarificationRounds, AChangedRewriteIsShownAndSavedWithTheDirectives) {
  struct Case {
    std::string name;
    std::string rewrite;
    std::string last_goal;  // before and, unless changed, after
    std::vector<Printed> shown;
  };
  const std::vector<Case> cases = {
      {"changed",
       "  Add a 100-item cache. ",
       "  Add a 100-item cache. \n#commit\n#focus(src/**)",
       {{"\nThe goal has been updated based on your clarifications:\n", "green", {}},
        {"---\n\nAdd a 100-item cache. \n#commit\n#focus(src/**)\n\n---", "markdown", {}}}},
      {"unchanged",
       "Add caching",
       "earlier",
       {{"\nThe goal remains unchanged after clarification.", "yellow", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    goal("Add caching #commit #focus(src/**)");
    get_workflow_state().last_goal = "earlier";
    save_last_goal("earlier");
    models.questions.push_back(Texts{"Size?"});
    models.questions.push_back(Texts{});
    models.refinements.push_back(c.rewrite);
    app.inputs = {"100", ""};
    app.printed.clear();

    run(goal_pipeline::run_goal_questioner());

    EXPECT_EQ(issue().clarified_goal, c.rewrite);
    EXPECT_EQ(get_workflow_state().last_goal, c.last_goal);
    EXPECT_EQ(load_last_goal(), c.last_goal);
    for (const Printed& line : c.shown)
      EXPECT_TRUE(printed(line)) << line.text;
  }
}

TEST_F(ClarificationRounds, CancellingAtAnAnswerStoresNothingOfTheRound) {
  goal("Add caching");
  models.questions.push_back(Texts{"Size?", "Colour?"});
  app.inputs = {"100"};
  app.block_when_unscripted = true;
  const auto waits = [&] {
    return std::count(app.calls.begin(), app.calls.end(), Call{"wait_for_input", ""});
  };
  EXPECT_TRUE(run(cancel_once(goal_pipeline::run_goal_questioner(), [&] { return waits() == 2; })));
  EXPECT_EQ(issue().clarification, std::vector<Clarification>{});
  EXPECT_EQ(refiner_calls(), 0u);
  EXPECT_THAT(app.printed,
              Not(Contains(Printed{"\nNo further clarification needed.", "green", {}})));
}

}  // namespace
}  // namespace vilmep::testing
