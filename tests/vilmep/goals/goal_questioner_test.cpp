// The clarifying-questions step against scripted providers, with the manifest read from a real
// index.
#include "vilmep/goals/goal_questioner.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/env.hpp"
#include "vilmep/models/reply_schemas.hpp"

#include "tests/vilmep/goals/planning_step_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;

using Texts = std::vector<std::string>;

// Runs goal_questioner against a ScriptedProviders object, whose lambda stands in for the model
// and which records the calls it receives. A test first sets up the goal record through the
// fixture, then runs the step and inspects the recorded call or the returned questions. Prompts
// are compared whole against text assembled from the constants here, so a changed blank line or
// heading fails a test as surely as changed wording. The step has two modes, goal and epic, which
// differ in their opening instructions, their sections and their closing text.
constexpr const char* kQuestionerTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output to "
    "complete the task.\nIf no questions are to be asked, invoke `submit_result` with an empty "
    "array.\n";
// Expected after the task completion text of epic prompts. The goal prompts must end without it,
// so the text appearing in goal mode would fail GoalPrompts.
constexpr const char* kMcpResearch =
    "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the "
    "MCP research tools below.\nWhen external context can help clarify the request, use "
    "`mcp_tool_lookup` and\n`mcp_resource_lookup` to find relevant metadata, `bind_mcp_tool` to "
    "inspect a\nverified schema, and `open_mcp_resource` to read a resource. Loading a "
    "schema\ndoes not execute its tool. Invoke only MCP tools explicitly classified as\nread-only; "
    "do not perform actions that change external state.\n";

// An empty list still makes a complete answer here, unlike the default-constructed reply that
// NoAnswerIsATypedError uses.
ai::ProviderReply ask(Texts questions) {
  return answer(json::Json{{"questions", questions}});
}

class GoalQuestioner : public PlanningInputsTest {
 protected:
  // The prompt the step sends for the current goal record.
  std::string prompt_for(bool epic) {
    ScriptedProviders providers([](const ProviderCallRecord&) { return ask({}); });
    // Dereferences the current issue, so goal() or full_goal() has to run before this helper.
    run(goal_questioner(*get_workflow_state().issue, epic));
    return providers.calls().at(0).prompt;
  }

  // A record with two answered questions, a previous goal context and two picked files.
  void full_goal(const std::string& text) {
    // Only src/a.py gets a summary. src/x.py has none, so the manifest shows both a summary and
    // the "Unable to retrieve summary" fallback.
    project({"src/a.py", "src/x.py"}, {{"src/a.py", "{}", "Parser"}});
    Issue& issue = goal(text);
    issue.files = {"src/a.py", "src/x.py"};
    // The second question comes from the constant, while kHistory spells it out, so rewording
    // CATCH_ALL_QUESTION also means changing kHistory.
    issue.clarification =
        std::vector<Clarification>{{"Size?", "100"}, {std::string(CATCH_ALL_QUESTION), "No"}};
    issue.prev_goal_context = "Earlier.";
  }
};

constexpr const char* kHistory =
    "# Clarification History\n\nQ1: Size?\nA1: 100\n\nQ2: Is there anything else you'd like to "
    "add?\nA2: No\n\n";
// Has no final line break, because the task completion text that follows brings its own two.
constexpr const char* kManifest = "- src/a.py : Parser\n- src/x.py : Unable to retrieve summary";

TEST_F(GoalQuestioner, GoalPrompts) {
  goal("Add caching");
  // With no files, history or previous context, the manifest heading still appears and the empty
  // sections leave their blank lines behind.
  EXPECT_EQ(prompt_for(false),
            std::string("\n==VIL==GOAL_QUESTIONER_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n"
                        "# Goal\nAdd caching\n\n\n\n\n\n# Relevant Files Manifest\n") +
                kQuestionerTaskCompletion);

  full_goal("Add caching");
  EXPECT_EQ(prompt_for(false),
            std::string("\n==VIL==GOAL_QUESTIONER_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n"
                        "# Goal\nAdd caching\n\n") +
                kHistory +
                "\n\n\n# Previous Goal Context\n```markdown\nEarlier.\n```\n\n\n"
                "# Relevant Files Manifest\n" +
                kManifest + kQuestionerTaskCompletion);
}

TEST_F(GoalQuestioner, EpicPromptsLeaveOutThePreviousGoalAndInviteMcpResearch) {
  goal("Big epic");
  // Set on purpose so that the exact comparison fails if epic mode ever puts the previous context
  // in the prompt.
  get_workflow_state().issue->prev_goal_context = "Ignored in epic mode.";
  EXPECT_EQ(prompt_for(true),
            std::string("\n==VIL==CLARIFY_EPIC_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n"
                        "# Epic\nBig epic\n\n\n\n# Relevant Files Manifest\n") +
                kQuestionerTaskCompletion + kMcpResearch);

  full_goal("Big epic");
  EXPECT_EQ(prompt_for(true),
            std::string("\n==VIL==CLARIFY_EPIC_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n"
                        "# Epic\nBig epic\n\n") +
                kHistory + "\n\n# Relevant Files Manifest\n" + kManifest +
                kQuestionerTaskCompletion + kMcpResearch);
}

TEST_F(GoalQuestioner, RequestOffersTheResearchToolsAndReadOnlyMcp) {
  // The tag in the goal text is what the GEMINI check below relies on.
  Issue& issue = goal("Add caching #llm-family(gemini)");
  ScriptedProviders providers([](const ProviderCallRecord&) { return ask({"Why?"}); });
  run(goal_questioner(issue));
  const ProviderCallRecord& call = providers.calls().at(0);
  EXPECT_EQ(call.params.response_format, reply_schemas::Questions());
  // Vectors compare in order, so moving a tool within the list fails this as well as adding or
  // dropping one.
  EXPECT_EQ(call.params.tools,
            Texts({"list_folder", "fetch_file_digests", "view_file", "restricted_shell",
                   "fetch_url", "search_online", "mcp_tool_lookup", "mcp_resource_lookup",
                   "bind_mcp_tool", "open_mcp_resource"}));
  EXPECT_EQ(call.model.family(), LlmFamily::GEMINI);
  EXPECT_THAT(log_.lines(), Contains("INFO ==GOAL_QUESTIONER=="));
  EXPECT_THAT(log_.lines(), Contains("DEBUG " + call.prompt));
}

TEST_F(GoalQuestioner, CatchAllQuestionFollowsAnyQuestions) {
  const std::string catch_all(CATCH_ALL_QUESTION);
  struct Case {
    Texts asked;
    Texts result;
  };
  // No questions stay no questions, and three become four. The last case shows that the catch-all
  // is appended without looking for a duplicate: a model that asks it itself gets it twice.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"A?", "B?", "C?"}, {"A?", "B?", "C?", catch_all}},
      {{catch_all}, {catch_all, catch_all}},
  };
  for (const Case& c : cases) {
    Issue& issue = goal("Add caching");
    ScriptedProviders providers([&](const ProviderCallRecord&) { return ask(c.asked); });
    // The number of questions asked (0, 3 or 1) identifies the failing case in the message.
    EXPECT_EQ(run(goal_questioner(issue)), c.result) << c.asked.size();
  }
}

TEST_F(GoalQuestioner, NoAnswerIsATypedError) {
  Issue& issue = goal("Add caching");
  // A reply without any answer must raise an error, so that it cannot pass for the valid "no
  // questions" result.
  ScriptedProviders providers([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_THROW(run(goal_questioner(issue)), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
