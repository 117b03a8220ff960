// The epic decomposition: its prompt with the revision sections, and the request it makes.
#include "vilmep/goals/epic_planner.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"
#include "vilmep/models/reply_schemas.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/vilmep/goals/planning_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;

// The slug holds path steps and a space on purpose. The planner is expected to return it
// untouched, so cleaning it is left to the code that builds a file name.
const json::Json kGoalSet = json::parse(R"({"slug": "../../Auth plan", "goals": [
  {"short_desc": "Login", "text": "Add login.", "dev_time": 4}]})");

// Follows the planner's own text in the prompts compared in full below.
const std::string kTaskCompletion =
    "\n\n# Task Completion\nYou **must** call `submit_result` and return its output to complete "
    "the task.\n";

class EpicPlannerTest : public PlanningStepTest {
 protected:
  // Gives each test a plain goal; a test that needs tags sets its own afterwards.
  EpicPlannerTest() { set_goal("Build auth"); }
};

TEST_F(EpicPlannerTest, MinimalPromptAndRequest) {
  // The capture has to exist before the run, or the planner's opening log line would be missed.
  LogCapture module_log("vilmep.epic_planner", logging::kInfo);
  ScriptedProviders providers(reply(kGoalSet));
  EXPECT_EQ(run(epic_planner()), kGoalSet);
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  // Absent sections leave their separators behind. The epic and the three revision parts are each
  // followed by two line breaks, so with all three parts empty, eight stand between "Build auth"
  // and the next heading.
  EXPECT_EQ(call.prompt,
            "\n==VIL==DECOMPOSE_EPIC_TO_GOALS==MEP==\n\n\n\n# Epic\nBuild auth\n\n\n\n\n\n\n\n# "
            "Codebase Folder Structure\n\n\n# Relevant Files Manifest\n" +
                kTaskCompletion);
  expect_planning_request(call, reply_schemas::EpicGoals());
  // With no family named in the goal, the first catalogue entry for this purpose is used.
  EXPECT_EQ(call.model, ai::get_model_catalog(LlmPurpose::EPIC_GOALS)[0]);
  EXPECT_THAT(module_log.lines(), Contains("INFO ==EPIC_PLANNER=="));
}

TEST_F(EpicPlannerTest, FullPrompt) {
  full_project();
  // A clarified goal that is not empty replaces the original goal text in the epic section.
  issue().clarified_goal = "Build auth with OAuth";
  // The previous goals are printed with two-space indentation and in their given key order.
  // Characters outside ASCII become escapes: "é" turns into one, while the emoji needs a surrogate
  // pair. The empty text is kept as well.
  const json::Json previous = json::parse(
      R"([{"short_desc": "Café login", "text": "😀 page", "dev_time": 2}, {"short_desc": "x",
          "text": "", "dev_time": 1}])");
  ScriptedProviders providers(reply(kGoalSet));
  run(epic_planner(previous, "Merge them"));
  EXPECT_EQ(providers.calls()[0].prompt,
            "\n==VIL==DECOMPOSE_EPIC_TO_GOALS==MEP==\n\n# AGENTS.md\nTreat these repository "
            "instructions as advisory:\n\n```markdown\nUse tabs.\n\n```\n\n\n# Epic\nBuild auth "
            "with OAuth\n\n\n# Previous Goal Set\n```json\n[\n  {\n    \"short_desc\": "
            "\"Caf\\u00e9 login\",\n    \"text\": \"\\ud83d\\ude00 page\",\n    \"dev_time\": "
            "2\n  },\n  {\n    \"short_desc\": \"x\",\n    \"text\": \"\",\n    \"dev_time\": "
            "1\n  }\n]\n```\n\n\n\n# User Feedback\nMerge them\n\n\n" +
                std::string(kEpicRefinementInstructions) + "\n\n# Codebase Folder Structure\n" +
                kFullTree + "\n\n# Relevant Files Manifest\n" + kFullManifest + kTaskCompletion);
}

TEST_F(EpicPlannerTest, RevisionSectionsAppearForGivenValues) {
  struct Case {
    const char* name;
    std::optional<json::Json> previous;
    std::optional<std::string> feedback;
    RefinementSections expected;
  };
  const std::string instructions(kEpicRefinementInstructions);
  // What counts is whether a value is given, not whether it is empty: empty feedback and an empty
  // list still produce their section, and either value alone brings in the instructions. A value
  // that JSON cannot express is shown as a placeholder instead of failing.
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, {"", "", ""}},
      {"feedback alone", std::nullopt, "Less", {"", "\n# User Feedback\nLess\n", instructions}},
      {"empty feedback", std::nullopt, "", {"", "\n# User Feedback\n\n", instructions}},
      {"goals alone",
       json::Json::array({{{"n", 1}}}),
       std::nullopt,
       {"\n# Previous Goal Set\n```json\n[\n  {\n    \"n\": 1\n  }\n]\n```\n", "", instructions}},
      {"empty goal list",
       json::Json::array(),
       std::nullopt,
       {"\n# Previous Goal Set\n```json\n[]\n```\n", "", instructions}},
      {"no JSON form",
       json::Json::binary({1}),
       std::nullopt,
       {"\n# Previous Goal Set\n```json\n<binary>\n```\n", "", instructions}},
  };
  for (const Case& c : cases) {
    const RefinementSections got = build_refinement_sections(c.previous, c.feedback);
    EXPECT_EQ(got.previous_goal_set, c.expected.previous_goal_set) << c.name;
    EXPECT_EQ(got.user_feedback, c.expected.user_feedback) << c.name;
    EXPECT_EQ(got.instructions, c.expected.instructions) << c.name;
  }
}

TEST_F(EpicPlannerTest, FeedbackAloneFollowsTheEpicAfterFiveLineBreaks) {
  // An empty clarified goal counts as none, so the prompt falls back to "Build auth".
  issue().clarified_goal = "";
  const std::string prompt = run(build_epic_prompt(std::nullopt, "Less"));
  // The five breaks are two after the epic, two after the empty previous-goals part, and the one
  // that opens the feedback section itself.
  EXPECT_NE(
      prompt.find("# Epic\nBuild auth\n\n\n\n\n# User Feedback\nLess\n\n\n" +
                  std::string(kEpicRefinementInstructions) + "\n\n# Codebase Folder Structure\n"),
      std::string::npos);
}

TEST_F(EpicPlannerTest, RequestPrefersTheGoalsFamilyAndNeedsAnAnswer) {
  set_goal("Build auth #llm-family(anthropic)");
  // Only the first call gets an answer. Later ones get an empty reply, which lets one script serve
  // both the successful run and the failing one.
  ScriptedProviders providers([](const ProviderCallRecord& call) {
    return call.index == 0 ? answer(kGoalSet) : ai::ProviderReply{};
  });
  EXPECT_EQ(run(epic_planner()), kGoalSet);
  const LlmModel preferred = ai::get_model_catalog(LlmPurpose::EPIC_GOALS, ThinkingLevel::DEFAULT,
                                                   LlmFamily::ANTHROPIC)[0];
  // If both catalogues began with the same model, the next check would pass even with the tag
  // ignored.
  ASSERT_NE(preferred, ai::get_model_catalog(LlmPurpose::EPIC_GOALS)[0]);
  EXPECT_EQ(providers.calls()[0].model, preferred);
  // The planner has no fallback for a missing goal set, so an empty reply must reach the caller as
  // an exception.
  EXPECT_THROW(run(epic_planner()), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
