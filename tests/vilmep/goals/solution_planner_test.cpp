// The solution proposal: its prompt, the request it makes, the thinking level rule and the
// thinking boost that never outlives the step.
#include "vilmep/goals/solution_planner.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/tools/set_effort_estimate.hpp"
#include "vilmep/models/reply_schemas.hpp"

#include "tests/vilmep/goals/planning_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Runs the solution planning step and its two helpers, the prompt builder and the thinking level
// rule, against scripted providers. Each test starts from the goal "Add caching" that the fixture
// installs, changes the shared goal record or session as needed, and only then runs the code.
// Tests of the whole step install ScriptedProviders before the run and read the prompt, tools and
// model back from its recorded calls. The plan below is the scripted answer, and the step must
// return it unchanged.
const json::Json kPlan = {{"text", "Do it."},
                          {"dev_time", 3},
                          {"modify_files", {"src/a.py"}},
                          {"context_files", json::Json::array()},
                          {"remove_files", json::Json::array()}};

// Both full-prompt comparisons end with this text. The subtask planner's version has a line break
// where this one has a blank before "complete", so the two constants can't be merged.
const std::string kSolutionTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output to "
    "complete the task.\n";

class SolutionPlannerTest : public PlanningStepTest {
 protected:
  SolutionPlannerTest() { set_goal("Add caching"); }
};

TEST_F(SolutionPlannerTest, MinimalPromptAndRequest) {
  ScriptedProviders providers(reply(kPlan));
  EXPECT_EQ(run(solution_planner()), kPlan);
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  // Missing optional pieces leave their surrounding blank lines behind, so the runs of line breaks
  // are part of the expectation. The folder structure and manifest headings stay even when there
  // is nothing to list.
  EXPECT_EQ(call.prompt,
            "\n==VIL==SOLUTION_PLANNER_INSTRUCTIONS==MEP==\n\n\n\n\n\nHere's the information to "
            "get started:\n\n# Goal\nAdd caching\n\n\n\n\n\n# Codebase Folder Structure\n\n\n# "
            "Relevant Files Manifest\n" +
                kSolutionTaskCompletion);
  // The tool lists are compared in order, so the step's own tool has to sit between the six
  // planning tools and the four MCP tools.
  expect_planning_request(call, reply_schemas::Proposal(), {"set_effort_estimate"});
  EXPECT_EQ(call.model,
            ai::get_model_catalog(LlmPurpose::SOLUTION_PLANNER, ThinkingLevel::DEFAULT)[0]);
  EXPECT_THAT(log_.lines(), Contains("INFO ==SOLUTION_PLANNER=="));
}

TEST_F(SolutionPlannerTest, FullPrompt) {
  full_project();
  issue().clarified_goal = "Add an LRU cache";
  issue().prev_goal_context = "Earlier work";
  ScriptedProviders providers(reply(kPlan));
  // The goal line must show the clarified goal instead of "Add caching", and the configured
  // command "  make check \n" must appear trimmed. The AGENTS.md text keeps its final line break,
  // which gives the empty line before the closing fence.
  run(solution_planner("Old plan", "Smaller, please", 20));
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(providers.calls()[0].prompt,
            "\n==VIL==SOLUTION_PLANNER_INSTRUCTIONS==MEP==\n\nThe repository contains an "
            "AGENTS.md file. Treat the following instructions from the AGENTS.md file as "
            "advisory:\n\n```markdown\nUse tabs.\n\n```\n\n\nTesting command: `make "
            "check`\n\nHere's the information to get started:\n\n# Goal\nAdd an LRU "
            "cache\n\n\n# Previous Proposal\n```markdown\nOld plan\n```\n\n# User "
            "Feedback\nSmaller, please\n\n\n\n# Previous Goal Context\n```markdown\nEarlier "
            "work\n```\n\n\n# Codebase Folder Structure\n" +
                std::string(kFullTree) + "\n\n# Relevant Files Manifest\n" + kFullManifest +
                kSolutionTaskCompletion);
}

// The proposal and the feedback appear only as a pair: "Old" with empty feedback gives no section,
// and neither does "More" without a proposal.
TEST_F(SolutionPlannerTest, OptionalSectionsNeedTheirValues) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    std::optional<std::string> feedback;
    std::optional<std::string> clarified;
    json::Json testing;
    bool has_plan_section;
    const char* goal_line;
    bool has_command;
  };
  // The second case also covers values that are present but count as missing: a command of blanks
  // adds no testing line, and an empty clarified goal falls back to "Add caching".
  const std::vector<Case> cases = {
      {"proposal without feedback", "Old", "", std::nullopt, nullptr, false, "Add caching", false},
      {"feedback without proposal",
       std::nullopt,
       "More",
       "",
       {{"command", " \t "}},
       false,
       "Add caching",
       false},
      {"both, clarified goal",
       "Old",
       "More",
       "Better",
       {{"command", "pytest"}},
       true,
       "Better",
       true},
  };
  for (const Case& c : cases) {
    // The session is shared by the cases, so each one overwrites both the clarified goal and the
    // configuration; otherwise a value would leak into the next case.
    issue().clarified_goal = c.clarified;
    session().project.project_config = json::Json{{"testing", c.testing}};
    const std::string prompt = run(build_solution_prompt(c.previous, c.feedback));
    EXPECT_EQ(prompt.find("# Previous Proposal") != std::string::npos, c.has_plan_section)
        << c.name;
    EXPECT_NE(prompt.find(std::string("# Goal\n") + c.goal_line + "\n\n"), std::string::npos)
        << c.name;
    EXPECT_EQ(prompt.find("Testing command") != std::string::npos, c.has_command) << c.name;
    if (c.has_command) {
      EXPECT_NE(prompt.find("\n\nTesting command: `pytest`\n\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SolutionPlannerTest, ThinkingLevelRule) {
  struct Case {
    ThinkingLevel goal_level;
    std::optional<double> dev_time;
    ThinkingLevel expected;
  };
  // The limit is strict and fractions count: 16 stays at DEFAULT while 16.5 becomes MORE. An
  // explicit level wins over the estimate, so FAST stays FAST even at 40.
  const std::vector<Case> cases = {
      {ThinkingLevel::DEFAULT, std::nullopt, ThinkingLevel::DEFAULT},
      {ThinkingLevel::DEFAULT, 16, ThinkingLevel::DEFAULT},
      {ThinkingLevel::DEFAULT, 16.5, ThinkingLevel::MORE},
      {ThinkingLevel::DEFAULT, 17, ThinkingLevel::MORE},
      {ThinkingLevel::FAST, 40, ThinkingLevel::FAST},
      {ThinkingLevel::MAX, std::nullopt, ThinkingLevel::MAX},
  };
  for (const Case& c : cases) {
    issue().thinking = c.goal_level;
    EXPECT_EQ(set_thinking_level(c.dev_time), c.expected)
        << static_cast<int>(c.goal_level) << " " << c.dev_time.value_or(-1);
  }
}

TEST_F(SolutionPlannerTest, RequestUsesTheRaisedLevelAndTheGoalsFamily) {
  const LlmModel at_default =
      ai::get_model_catalog(LlmPurpose::SOLUTION_PLANNER, ThinkingLevel::DEFAULT)[0];
  const LlmModel at_more =
      ai::get_model_catalog(LlmPurpose::SOLUTION_PLANNER, ThinkingLevel::MORE)[0];
  // If both levels led to the same model, the check on the raised level would pass without proving
  // anything, so the test stops here.
  ASSERT_NE(at_default, at_more);
  ScriptedProviders providers(reply(kPlan));
  run(solution_planner(std::nullopt, std::nullopt, 17));
  EXPECT_EQ(providers.calls()[0].model, at_more);

  // A fresh record keeps the second run free of whatever the first left on the old one. The
  // providers stay installed, so this run's request is recorded at index 1.
  set_goal("Add caching #llm-family(gemini)");
  run(solution_planner());
  const LlmModel preferred = ai::get_model_catalog(LlmPurpose::SOLUTION_PLANNER,
                                                   ThinkingLevel::DEFAULT, LlmFamily::GEMINI)[0];
  ASSERT_NE(preferred, at_default);
  EXPECT_EQ(providers.calls()[1].model, preferred);
}

// The effort-estimate tool switches the boost on during the call; the step clears it however
// the call ends.
TEST_F(SolutionPlannerTest, ThinkingBoostIsClearedWhateverHappens) {
  struct Case {
    const char* name;
    std::function<ai::ProviderReply()> outcome;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"answer", [] { return answer(kPlan); }, false},
      {"no answer", [] { return ai::ProviderReply{}; }, true},
      {"every model fails", []() -> ai::ProviderReply { throw std::runtime_error("down"); }, true},
  };
  for (const Case& c : cases) {
    set_goal("Add caching");
    // Holding the record itself lets the responder and the final check look at the same object,
    // whatever the workflow points to by then.
    const std::shared_ptr<Issue> record = get_workflow_state().issue;
    bool boosted = false;
    ScriptedProviders providers([&](const ProviderCallRecord&) {
      ai::tools::set_effort_estimate(json::Json{{"dev_time", 40}});
      // Read in the middle of the call, this shows that the boost was really on. Without it, the
      // check for a cleared boost would also pass if the tool had done nothing.
      boosted = record->thinking_boost.get().value_or(false);
      return c.outcome();
    });
    if (c.fails) {
      EXPECT_ANY_THROW(run(solution_planner())) << c.name;
    } else {
      EXPECT_EQ(run(solution_planner()), kPlan) << c.name;
    }
    EXPECT_TRUE(boosted) << c.name;
    // The cleared state is a stored false; an empty optional would fail this comparison.
    EXPECT_EQ(record->thinking_boost.get(), std::optional<bool>(false)) << c.name;
  }
}

TEST_F(SolutionPlannerTest, NoAnswerIsATypedError) {
  ScriptedProviders providers(no_answer());
  EXPECT_THROW(run(solution_planner()), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
