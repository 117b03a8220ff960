// The subtask plan: its prompt, the request it makes and the list it answers.
#include "vilmep/goals/subtask_planner.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"
#include "vilmep/models/reply_schemas.hpp"

#include "tests/vilmep/goals/planning_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;

// Checks the subtask planning step from goal record to returned list, using scripted providers and
// the shared planning fixture. A test fills the goal record, and sometimes the whole project, then
// runs the step or its prompt builder and compares the text and the request. The sample tasks are
// deliberately out of order, ST-2 before ST-1, so the equality check shows that the step doesn't
// sort them.
const json::Json kTasks = json::parse(R"([
  {"task_id": "ST-2", "short_desc": "Second", "instructions": "b", "dev_time": 9,
   "modify_files": ["x"], "context_files": [], "remove_files": ["y"]},
  {"task_id": "ST-1", "short_desc": "First", "instructions": "a", "dev_time": 1,
   "modify_files": [], "context_files": ["z"], "remove_files": []}])");

const std::string kSubtaskTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output "
    "to\ncomplete the task.\n";

class SubtaskPlannerTest : public PlanningStepTest {
 protected:
  SubtaskPlannerTest() { set_goal("Add caching"); }
};

TEST_F(SubtaskPlannerTest, MinimalPromptAndRequest) {
  // The goal asks for FAST, yet the expected model below is the one for MORE, so this step doesn't
  // take its level from the goal.
  issue().thinking = ThinkingLevel::FAST;
  // The provider answers an object with a "tasks" field, and the step returns only the list inside
  // it.
  ScriptedProviders providers(reply(json::Json{{"tasks", kTasks}}));
  EXPECT_EQ(run(subtask_planner()), kTasks);
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  EXPECT_EQ(call.prompt,
            "\n==VIL==SUBTASK_PLANNER==MEP==\n\n\n\n\n\n# Goal\nAdd caching\n\n# "
            "Plan\n```markdown\nNo proposal available\n```\n\n# Codebase Folder "
            "Structure\n\n\n# Relevant Files Manifest\n" +
                kSubtaskTaskCompletion);
  // No extra tool names are passed, so a tool added to this step would fail the check.
  expect_planning_request(call, reply_schemas::TaskSequence());
  EXPECT_EQ(call.model, ai::get_model_catalog(LlmPurpose::SUBTASK_PLANNER, ThinkingLevel::MORE)[0]);
  EXPECT_THAT(log_.lines(), Contains("INFO ==SUBTASK_PLANNER=="));
}

TEST_F(SubtaskPlannerTest, FullPrompt) {
  full_project();
  issue().clarified_goal = "Add an LRU cache";
  issue().proposal = Proposal{"1. Cache.\n2. Test.", 20, {"src/a.py"}, {}, {}};
  ScriptedProviders providers(reply(json::Json{{"tasks", json::Json::array()}}));
  // An empty task list is a valid answer and is returned as such; only a missing answer is an
  // error.
  EXPECT_EQ(run(subtask_planner()), json::Json::array());
  EXPECT_EQ(providers.calls()[0].prompt,
            "\n==VIL==SUBTASK_PLANNER==MEP==\n\n# AGENTS.md\nThe repository contains an "
            "AGENTS.md file. Treat the following instructions from the AGENTS.md file as "
            "advisory:\n\n```markdown\nUse tabs.\n\n```\n\n\nTesting command: `make "
            "check`\n\n# Goal\nAdd an LRU cache\n\n# Plan\n```markdown\n1. Cache.\n2. "
            "Test.\n```\n\n# Codebase Folder Structure\n" +
                std::string(kFullTree) + "\n\n# Relevant Files Manifest\n" + kFullManifest +
                kSubtaskTaskCompletion);
}

TEST_F(SubtaskPlannerTest, PlanWithoutTextGetsThePlaceholder) {
  // A missing proposal and one with empty text must read the same in the prompt, so the model
  // never sees an empty plan block.
  const std::vector<std::optional<Proposal>> plans = {std::nullopt, Proposal{}};
  for (const std::optional<Proposal>& plan : plans) {
    issue().proposal = plan;
    issue().clarified_goal = "";
    const std::string prompt = run(build_subtask_prompt());
    EXPECT_NE(prompt.find("# Goal\nAdd caching\n\n# Plan\n```markdown\nNo proposal available\n```"),
              std::string::npos)
        << plan.has_value();
  }
}

TEST_F(SubtaskPlannerTest, NoAnswerIsATypedError) {
  ScriptedProviders providers(no_answer());
  EXPECT_THROW(run(subtask_planner()), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
