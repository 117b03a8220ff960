#include "vilmep/enums.hpp"

#include <unordered_map>

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(Enums, CountedEnumerationsNumberFromOneInDeclarationOrder) {
  EXPECT_EQ(enum_value(InputMode::COMMAND), 1);
  EXPECT_EQ(enum_value(InputMode::CHAT), 6);
  EXPECT_EQ(enum_value(ThinkingLevel::MAX), 4);
  EXPECT_EQ(enum_value(LlmPurpose::SUMMARIES), 1);
  EXPECT_EQ(enum_value(LlmPurpose::MCP_SEARCH), 17);
  EXPECT_EQ(enum_members<LlmPurpose>().size(), 17u);
  EXPECT_EQ(enum_members<ThinkingLevel>(), (std::array{ThinkingLevel::DEFAULT, ThinkingLevel::MORE,
                                                       ThinkingLevel::FAST, ThinkingLevel::MAX}));
  int expected = 1;
  for (LlmPurpose p : enum_members<LlmPurpose>())
    EXPECT_EQ(enum_value(p), expected++);
}

TEST(Enums, LookupByNameAndByValue) {
  EXPECT_EQ(enum_from_value<GeminiThinkingBudget>(-1), GeminiThinkingBudget::AUTOMATIC);
  EXPECT_EQ(enum_from_value<GeminiThinkingBudget>(0), GeminiThinkingBudget::DISABLED);
  EXPECT_EQ(enum_from_value<GeminiThinkingBudget>(1), std::nullopt);
  EXPECT_EQ(enum_from_name<LlmFamily>("OPENROUTER"), LlmFamily::OPENROUTER);
  EXPECT_EQ(enum_from_name<LlmFamily>("openrouter"), std::nullopt);
  EXPECT_EQ(enum_from_value<FirebaseFunction>("ensure_user_account"),
            FirebaseFunction::ENSURE_USER_ACCOUNT);
  EXPECT_EQ(enum_name(FirebaseFunction::GENERIC_RELAY), "GENERIC_RELAY");
  EXPECT_EQ(enum_value(OpenAIServiceTier::ULTRAFAST), "ultrafast");
  EXPECT_EQ(enum_value(OpenAIReasoningEffort::XHIGH), "xhigh");
  EXPECT_EQ(enum_value(GeminiServiceTier::STANDARD), "standard");
  EXPECT_EQ(enum_members<FirebaseFunction>().size(), 8u);
  EXPECT_EQ(enum_members<LlmFamily>().back(), LlmFamily::OPENROUTER);
}

TEST(Enums, TextEnumerationsEqualTheirValueText) {
  EXPECT_TRUE(MCPAccessPolicy::READ_ONLY == "read_only");
  EXPECT_TRUE(MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION == "mutating_with_authorization");
  EXPECT_FALSE(MCPAccessPolicy::READ_ONLY == "READ_ONLY");
  EXPECT_TRUE(EpicIterationStatus::SUCCESS == "success");
  EXPECT_TRUE(EpicIterationStatus::CANCELLED == "cancelled");
  // A backend function's value has to be taken explicitly.
  EXPECT_EQ(enum_value(FirebaseFunction::ANALYTICS), "analytics");
}

// The workflow's vocabularies keep the texts the screen shows ("Working on the following epic:")
// and callers read.
TEST(Enums, WorkflowModeAndGoalStatusTexts) {
  EXPECT_EQ(enum_value(WorkflowMode::GOAL), "goal");
  EXPECT_EQ(enum_value(WorkflowMode::EPIC), "epic");
  EXPECT_EQ(enum_value(GoalStatus::SUCCESS), "success");
  EXPECT_EQ(enum_value(GoalStatus::FAILURE), "failure");
  EXPECT_EQ(enum_value(GoalStatus::CANCELLED), "cancelled");
  EXPECT_EQ(enum_from_value<GoalStatus>("failure"), GoalStatus::FAILURE);
  EXPECT_EQ(enum_from_value<WorkflowMode>("Goal"), std::nullopt);
}

TEST(Enums, ModelRoutesDefaultEqualityAndHash) {
  const LlmModelRoutes a{.id = "model-a", .family = LlmFamily::GEMINI};
  EXPECT_TRUE(a.reasoning);
  EXPECT_FALSE(a.temperature);
  EXPECT_FALSE(a.replica_of);
  EXPECT_FALSE(a.openai_reasoning_effort);
  EXPECT_FALSE(a.gemini_thinking_budget);
  EXPECT_FALSE(a.openrouter_provider);
  EXPECT_FALSE(a.context_size);
  static_assert(!std::is_copy_assignable_v<LlmModelRoutes>, "records are immutable");

  const LlmModelRoutes b{.id = "model-a", .family = LlmFamily::GEMINI};
  const LlmModelRoutes c{.id = "model-a",
                         .family = LlmFamily::GEMINI,
                         .gemini_thinking_budget = GeminiThinkingBudget::AUTOMATIC,
                         .context_size = 1048576};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<LlmModelRoutes>{}(a), std::hash<LlmModelRoutes>{}(b));
  EXPECT_NE(a, c);
  std::unordered_map<LlmModelRoutes, int> by_route{{a, 1}, {c, 2}};
  EXPECT_EQ(by_route.at(b), 1);
  EXPECT_EQ(by_route.size(), 2u);
}

}  // namespace
}  // namespace vilmep
