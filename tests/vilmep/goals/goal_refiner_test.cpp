// The goal-rewrite step against scripted providers.
#include "vilmep/goals/goal_refiner.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/models/reply_schemas.hpp"

#include "tests/vilmep/goals/planning_step_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;

// Runs goal_refiner with scripted replies that carry the rewritten goal under "clarified_goal",
// then checks what was sent and what came back. The expected prompt is rebuilt in full by a helper
// and compared exactly. The remaining tests cover the two ways a rewrite can be missing: a blank
// text falls back to the current goal, while a reply with no answer throws.
ai::ProviderReply rewrite(std::string text) {
  return answer(json::Json{{"clarified_goal", text}});
}

// Puts both arguments in verbatim. The clarifications heading and its fence stay even when that
// text is empty, as in the first run of the prompt test.
std::string refiner_prompt(const std::string& goal, const std::string& clarifications) {
  return "\n==VIL==GOAL_REFINER==MEP==\n\n## Inputs\n\n### Original Goal/Epic\n```\n" + goal +
         "\n```\n\n### Clarifications\n```\n" + clarifications +
         "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions "
         "are documented\n**only when they exist**.\n\n## Task Completion\nTo complete your "
         "task, you *must* call the `submit_result` tool and return\nits output as your final "
         "response.\n";
}

class GoalRefiner : public PlanningInputsTest {};

TEST_F(GoalRefiner, PromptsWithAndWithoutClarifications) {
  Issue& issue = goal("#llm-family(xai)");
  // Replaces the text after goal() has seen the tag, and the XAI family is still expected below.
  // The outer blanks and inner backticks must reach the prompt untrimmed and unescaped.
  issue.goal = "  Add a ```cache```\n";
  ScriptedProviders providers(
      [](const ProviderCallRecord&) { return rewrite("Add an LRU cache"); });
  EXPECT_EQ(run(goal_refiner(issue)), "Add an LRU cache");
  // The second run uses the same providers object, so its call is recorded at index 1, after the
  // one without clarifications.
  issue.clarification = std::vector<Clarification>{{"Size?", "100"}, {"Anything else?", "No"}};
  run(goal_refiner(issue));

  ASSERT_EQ(providers.calls().size(), 2u);
  EXPECT_EQ(providers.calls()[0].prompt, refiner_prompt("  Add a ```cache```\n", ""));
  EXPECT_EQ(providers.calls()[1].prompt,
            refiner_prompt("  Add a ```cache```\n",
                           "**Question:** Size?\n**Answer:** 100\n\n**Question:** Anything "
                           "else?\n**Answer:** No\n"));
  const ProviderCallRecord& call = providers.calls()[0];
  EXPECT_EQ(call.params.response_format, reply_schemas::ClarifiedGoal());
  // No tool list is set at all, in contrast to the questioner, which offers its research tools.
  EXPECT_EQ(call.params.tools, std::nullopt);
  EXPECT_EQ(call.model.family(), LlmFamily::XAI);
  EXPECT_THAT(log_.lines(), Contains("INFO ==GOAL_REFINER=="));
  EXPECT_THAT(log_.lines(), Contains("DEBUG " + call.prompt));
}

TEST_F(GoalRefiner, BlankRewriteKeepsTheGoal) {
  // A rewrite with visible text is returned untouched, outer blanks included. One made up of white
  // space counts as blank, and that includes the ideographic space U+3000, which an ASCII-only
  // check would miss.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Add an LRU cache\n", " Add an LRU cache\n"},
      {"", "Add caching"},
      {" \n\t\u3000", "Add caching"},
  };
  for (const auto& [rewritten, result] : cases) {
    Issue& issue = goal("Add caching");
    ScriptedProviders providers([&](const ProviderCallRecord&) { return rewrite(rewritten); });
    EXPECT_EQ(run(goal_refiner(issue)), result) << rewritten;
  }
}

TEST_F(GoalRefiner, NoAnswerIsATypedError) {
  Issue& issue = goal("Add caching");
  ScriptedProviders providers([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_THROW(run(goal_refiner(issue)), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
