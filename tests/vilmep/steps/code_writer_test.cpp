// The code-writing step: its two prompts byte for byte, the thinking level, and a scripted agent
// that edits a temporary project through the real tools under the step's deletion scope.
#include "vilmep/steps/code_writer.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/steps/plain_goal.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Pins the code-writing step from two sides: the exact text of its goal and subtask prompts, and
// the outcome of runs driven by a scripted agent. The constants are the fixed prompt pieces; the
// full-prompt tests join them with the variable parts and compare whole strings, so even one
// changed blank line fails. The tests share the fixture's workflow state and set the goal record,
// plan or thinking level in it before they build a prompt or run the step. Run tests install their
// ScriptedProviders first, because the step's model requests go there, then check recorded calls,
// files on disk and the log.
const std::string kGoalTask = R"(# Task
You are a coding assistant and your task here is to make changes to
a codebase to achieve a specified goal. You will be provided with the
following information:

    - Goal: The user's goal.

    - Plan: The agreed implementation plan regarding the changes
      that need to be made to achieve the goal.

    - Codebase Folder Structure: A hierarchical overview of the folder
      structure in the codebase.

    - Relevant Files Manifest: The list of files that are relevant to the
      changes that need to be made to achieve the stated goal.

    - Epic (Optional): If the goal is part of a larger epic, the epic
      context will be provided.

==VIL==CODE_WRITER_INSTRUCTIONS==MEP==

)";

// The literal is split into adjacent pieces, which the compiler joins, so that the space after
// "folder" stays visible at the end of its line. The prompt contains that space, and the
// comparison would fail without it.
const std::string kSubtaskTask = R"(# Task
You are a coding assistant and your task here is to implement the changes
required by a specific subtask of a larger implementation plan. Here's the
information you will be provided with:

    - Subtask Instructions: You will be given precise instructions which
      **must** be followed exactly to complete this subtask.

    - Goal: The user's goal which this subtask will contribute towards
      fulfilling; provided for context.

    - Plan: The full implementation plan which will be partially
      implemented by this subtask; provided for context.

    - Codebase Folder Structure: A hierarchical overview of the folder )"
                                 "\n"
                                 R"(      structure in the codebase.

    - Relevant Files Manifest: The list of files that are relevant to the
      changes that need to be made.

Use the goal text for context, but treat this subtask's requirements
and acceptance criteria as the boundaries of the work. **Do not** implement
broader goal work that is not needed to satisfy this subtask; other parts
of the goal will be covered by separate subtasks.

==VIL==CODE_WRITER_INSTRUCTIONS==MEP==

)";

// Ends with the heading and a line break, so the expected prompts can append the subtask's
// instructions directly. Both subtask prompts carry this section, while the goal prompts do not.
const std::string kMcpSection = R"(

# MCP Tool Use
Search by capability with `mcp_tool_lookup`. Its result is a JSON array
of registry-verified metadata entries, not schemas. Use each entry's exact
`server_name` and `tool_name` with `bind_mcp_tool` to inspect its full
schema; search metadata is descriptive, not a callable schema. Loading
only makes the tool available; invoke it in a subsequent tool call,
subject to approval.

Use MCP resource lookup when the task depends on relevant reference material
available through MCP that is not already answered by the codebase or context.
First call `mcp_resource_lookup`, select only a relevant result, then call
`open_mcp_resource` with that result's exact `server_name` as the reader's
`server` argument and its exact `uri`. Never guess or alter identifiers.

# Subtask Instructions
)";

// The quoted "Use tabs." is the text fill_goal() writes to AGENTS.md, so the two must change
// together. The section follows the task text and is absent when the project has no such file.
const std::string kAgentsSection = R"(# AGENTS.md
The repository contains an AGENTS.md file. Treat the following instructions from the AGENTS.md file as advisory:

```markdown
Use tabs.
```
)";

// Begins with two line breaks, so the expected text before it must not add the separating blank
// line again. It closes a goal prompt, but in a subtask prompt the mandate reminder still follows.
const std::string kCompletion = R"(

# Task Completion
You **must** call the `submit_result` tool and return its output to
complete the task.
)";

// Matches the three paths in fill_goal(): README.md is the one file at the top, src/a.py and
// src/b.py are the two under src/. AGENTS.md lies on disk but not in project_files, so it is not
// counted.
const std::string kTree = "./\n├── 1 file\n└── src/\n    └── 2 files";

// Order matters: the request's tool list is compared as a sequence, with the four MCP names
// appended after these.
const std::vector<std::string> kTools = {
    "list_folder", "fetch_file_digests", "view_file",          "save_file", "patch_file",
    "remove_file", "pattern_substitute", "unrestricted_shell", "fetch_url", "search_online"};

// Builds only the arguments; a deletion is attempted when a scripted tool call carrying them is
// run.
json::Json remove(const std::string& path) {
  return json::Json{{"filepath", path}};
}

// Each test starts with the bare goal "Add a flag" and without a plan, epic or project files.
// Tests that need more call fill_goal() or set single fields on the issue.
class CodeWriter : public BackendTest {
 protected:
  CodeWriter() {
    sign_in(std::chrono::hours(1));
    set_goal("Add a flag");
  }

  // Dereferences the workflow's issue without a check, so one must already exist. set_goal()
  // relies on the same, because it assigns over the issue instead of creating it.
  Issue& issue() { return *get_workflow_state().issue; }
  // Replaces the whole record, so fields set earlier, such as the plan or the thinking level, are
  // lost. Call it before filling in details.
  void set_goal(const std::string& text) { *get_workflow_state().issue = plain_goal_issue(text); }

  // The record and project of the full prompts: every optional section present.
  void fill_goal() {
    write_file(dir_ / "AGENTS.md", "Use tabs.");
    session().project.project_files = {"README.md", "src/a.py", "src/b.py"};
    issue().clarified_goal = "Add a --verbose flag";
    issue().files = {"src/a.py"};
    // The last list holds the plan's removals. The goal prompt prints both paths in this order
    // under the files authorized for deletion, whereas a subtask prompt prints the subtask's own
    // list.
    issue().proposal = Proposal{"1. Parse the flag.", 3, {"src/a.py"}, {}, {"old.py", "docs/x.md"}};
    // The outer line breaks are deliberate: the epic text goes into the prompt untrimmed, which
    // gives the blank lines just inside the code fence in the expected text.
    issue().epic_text = "\nShip logging.\n";
  }

  // Only the removals vary between callers. The 3 hours stay below the level at which thinking is
  // elevated, and the manifest is expected to list the context file README.md before the modified
  // src/a.py.
  static SubTask subtask(std::vector<std::string> remove_files) {
    SubTask task;
    task.task_id = "T1";
    task.instructions = "Add the flag.";
    task.dev_time = 3;
    task.modify_files = {"src/a.py"};
    task.context_files = {"README.md"};
    task.remove_files = std::move(remove_files);
    return task;
  }
};

// Sections that are part of every goal prompt keep their heading when empty, with "No proposal
// available" or "(None)" where there is a placeholder. The AGENTS.md and epic sections vanish
// altogether.
TEST_F(CodeWriter, GoalPromptWithoutOptionalSections) {
  EXPECT_EQ(run(build_prompt_for_goal()),
            kGoalTask +
                "\n\n# Goal\nAdd a flag\n\n# Plan\n```markdown\nNo proposal available\n```\n\n"
                "# Files Authorized for Deletion\n(None)\n\n# Codebase Folder Structure\n\n\n"
                "# Relevant Files Manifest\n\n\n" +
                kCompletion);
}

TEST_F(CodeWriter, GoalPromptWithEverySection) {
  fill_goal();
  // The clarified goal takes the place of the original "Add a flag", which no longer appears.
  EXPECT_EQ(run(build_prompt_for_goal()),
            kGoalTask + kAgentsSection +
                "\n\n# Goal\nAdd a --verbose flag\n\n# Plan\n```markdown\n1. Parse the flag.\n"
                "```\n\n# Files Authorized for Deletion\n- old.py\n- docs/x.md\n\n"
                "# Codebase Folder Structure\n" +
                kTree +
                "\n\n# Relevant Files Manifest\n- src/a.py : Unable to retrieve summary\n\n"
                "\n\n# Epic\n```\n\nShip logging.\n\n```\n\nUse the epic text for context, but "
                "treat this goal's requirements and acceptance criteria as the boundaries of the "
                "work. **Do not** implement broader epic work that is not needed to satisfy this "
                "goal; other parts of the epic will be covered by separate goals.\n\n" +
                kCompletion);
}

TEST_F(CodeWriter, SubtaskPrompts) {
  // Appended after the completion section, so it is the last thing the model reads in a subtask
  // prompt.
  const std::string mandate =
      "\nRemember, **do not** exceed the mandate of this subtask, **only** do as\nthe subtask's "
      "requirements and acceptance criteria dictate.\n";
  // Has neither files nor removals, so the manifest is empty and nothing is authorized for
  // deletion.
  SubTask bare;
  bare.instructions = "Add the flag.";
  EXPECT_EQ(run(build_prompt_for_subtask(bare)),
            kSubtaskTask + kMcpSection +
                "Add the flag.\n\n# Goal\nAdd a flag\n\n# Plan\n```markdown\nNo proposal "
                "available\n```\n\n# Files Authorized for Deletion in This Subtask\n(None)\n\n"
                "# Codebase Folder Structure\n\n\n# Relevant Files Manifest\n" +
                kCompletion + mandate);

  fill_goal();
  // The plan's old.py and docs/x.md must not show up here: only the subtask's src/a.py may be
  // deleted. The epic text is set as well, yet a subtask prompt has no epic section.
  EXPECT_EQ(run(build_prompt_for_subtask(subtask({"src/a.py"}))),
            kSubtaskTask + kAgentsSection + kMcpSection +
                "Add the flag.\n\n# Goal\nAdd a --verbose flag\n\n# Plan\n```markdown\n1. Parse "
                "the flag.\n```\n\n# Files Authorized for Deletion in This Subtask\n- src/a.py\n\n"
                "# Codebase Folder Structure\n" +
                kTree +
                "\n\n# Relevant Files Manifest\n- README.md : Unable to retrieve summary\n"
                "- src/a.py : Unable to retrieve summary" +
                kCompletion + mandate);
}

TEST_F(CodeWriter, EpicSectionNeedsText) {
  // A missing text and one made of whitespace alone both count as no epic; otherwise the second
  // would produce a heading around an empty fence.
  for (std::optional<std::string> epic :
       {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
    issue().epic_text = epic;
    EXPECT_EQ(build_epic_context_section(issue()), "");
  }
}

// The order is: the goal's level unless it is DEFAULT, then the override unless it is DEFAULT,
// then MORE for a subtask above 16 hours, and finally DEFAULT.
TEST_F(CodeWriter, ThinkingLevelFirstRuleThatApplies) {
  struct Case {
    std::string what;
    ThinkingLevel goal;
    std::optional<ThinkingLevel> override_level;
    std::optional<std::int64_t> dev_time;  // none: no subtask
    std::string task_id;
    ThinkingLevel expected;
    std::string logged;  // empty: no elevation line
  };
  // The 16 and 17 hour rows fix the boundary as strictly greater. The 17 hour row also passes an
  // explicit DEFAULT override, which must fall through to the elevation rule just as a missing one
  // does. Hours are logged with a decimal, so 17 reads 17.0.
  const std::vector<Case> cases = {
      {"the goal's level wins", ThinkingLevel::MAX, std::nullopt, 40, "T1", ThinkingLevel::MAX, ""},
      {"even FAST over an override", ThinkingLevel::FAST, ThinkingLevel::MORE, std::nullopt, "",
       ThinkingLevel::FAST, ""},
      {"the override", ThinkingLevel::DEFAULT, ThinkingLevel::MORE, std::nullopt, "",
       ThinkingLevel::MORE, ""},
      {"16 hours is not above the line", ThinkingLevel::DEFAULT, std::nullopt, 16, "T1",
       ThinkingLevel::DEFAULT, ""},
      {"17 hours elevates", ThinkingLevel::DEFAULT, ThinkingLevel::DEFAULT, 17, "T2",
       ThinkingLevel::MORE, "INFO Elevating thinking to MORE for subtask T2 due to dev_time=17.0"},
      {"a subtask without id", ThinkingLevel::DEFAULT, std::nullopt, 20, "", ThinkingLevel::MORE,
       "INFO Elevating thinking to MORE for subtask <unknown> due to dev_time=20.0"},
      {"a whole-goal run never elevates", ThinkingLevel::DEFAULT, std::nullopt, std::nullopt, "",
       ThinkingLevel::DEFAULT, ""},
  };
  for (const Case& c : cases) {
    // The log gathers lines across the loop and is compared as a whole below, so a line left from
    // the previous case would fail this one.
    log_.clear();
    issue().thinking = c.goal;
    std::optional<SubTask> task;
    if (c.dev_time) {
      task = subtask({});
      task->dev_time = *c.dev_time;
      task->task_id = c.task_id;
    }
    EXPECT_EQ(select_thinking_for_call(task, c.override_level), c.expected) << c.what;
    const std::vector<std::string> expected_log =
        c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged};
    // Comparing the full list also proves that cases without elevation log nothing.
    EXPECT_EQ(log_.lines(), expected_log) << c.what;
  }
}

// A scripted agent deletes two files and writes one through the real tools; the plan decides
// which deletion the step lets through.
TEST_F(CodeWriter, AgentEditsThroughTheRealToolsWithinTheDeletionScope) {
  struct Case {
    std::string what;
    WorkflowMode workflow_mode;
    std::optional<std::vector<std::string>> plan_removals;     // none: no plan
    // An empty list is not the same as none: it still means a subtask run, in which nothing may be
    // deleted even if the plan allows it.
    std::optional<std::vector<std::string>> subtask_removals;  // none: a whole-goal run
    bool a_deleted;
    bool b_deleted;
  };
  // In the third row the plan allows both files, but the subtask names only "./b.txt", so a.txt is
  // refused. The agent asks for "b.txt", which shows that differently spelled paths to the same
  // file match.
  const std::vector<Case> cases = {
      {"the plan's removals", WorkflowMode::GOAL, std::vector<std::string>{"a.txt"}, std::nullopt,
       true, false},
      {"no plan: nothing may go", WorkflowMode::GOAL, std::nullopt, std::nullopt, false, false},
      {"a subtask's list wins over a longer plan", WorkflowMode::GOAL,
       std::vector<std::string>{"a.txt", "b.txt"}, std::vector<std::string>{"./b.txt"}, false,
       true},
      {"a subtask without removals", WorkflowMode::GOAL, std::vector<std::string>{"a.txt"},
       std::vector<std::string>{}, false, false},
      {"outside a goal workflow nothing is limited", WorkflowMode::EPIC,
       std::vector<std::string>{"a.txt"}, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    // An earlier case may have deleted these, so both are written anew. src/new.py is removed so
    // that finding it later proves this case's save; removing a file that does not exist is no
    // error.
    write_file(dir_ / "a.txt", "a");
    write_file(dir_ / "b.txt", "b");
    fs::remove(dir_ / "src/new.py");
    issue().modified_files.set({});
    issue().seen_files.set({});  // each case a goal of its own: the files are not ones it wrote
    get_workflow_state().workflow_mode = c.workflow_mode;
    // Without the reset, the row without a plan would inherit the removals of the row before it.
    issue().proposal.reset();
    if (c.plan_removals) issue().proposal = Proposal{"Tidy up.", 2, {}, {}, *c.plan_removals};
    std::optional<SubTask> task;
    if (c.subtask_removals) task = subtask(*c.subtask_removals);

    ScriptedProviders agent([](const ProviderCallRecord&) {
      return answer(
          json::Json{{"deltas", json::Json::array({{{"filepath", "src/new.py"},
                                                    {"deleted", false},
                                                    {"explanation", "Added the module."}}})}});
    });
    // The order of the calls fixes the indexes used below: output 0 belongs to a.txt, 1 to b.txt
    // and 2 to the save.
    agent.set_tool_script([](const ProviderCallRecord&) {
      return std::vector<ScriptedToolCall>{
          {"remove_file", remove("a.txt")},
          {"remove_file", remove("b.txt")},
          {"save_file", json::Json{{"filepath", "src/new.py"}, {"contents", "x = 1\n"}}}};
    });

    const std::vector<FileDelta> deltas = run(code_writer(task));
    // The result is the agent's own report, passed on as answered: it names src/new.py alone even
    // in cases where files were deleted.
    EXPECT_EQ(deltas, (std::vector<FileDelta>{{"src/new.py", false, "Added the module."}}))
        << c.what;
    EXPECT_EQ(!fs::exists(dir_ / "a.txt"), c.a_deleted) << c.what;
    EXPECT_EQ(!fs::exists(dir_ / "b.txt"), c.b_deleted) << c.what;
    // Holds in every case, so a refused deletion does not end the run or block the save that
    // follows it.
    EXPECT_TRUE(fs::exists(dir_ / "src/new.py")) << c.what;
    ASSERT_EQ(agent.calls().size(), 1u) << c.what;
    const std::vector<std::string>& outputs = agent.calls()[0].tool_outputs;
    ASSERT_EQ(outputs.size(), 3u);
    const std::string refusal(ai::tools::kUnauthorizedDeleteMessage);
    // Ties the tool's reply to the disk: the agent is told of a refusal exactly when the file is
    // still there.
    EXPECT_EQ(outputs[0].find(refusal) != std::string::npos, !c.a_deleted) << c.what;
    EXPECT_EQ(outputs[1].find(refusal) != std::string::npos, !c.b_deleted) << c.what;
    // A deletion that went through is recorded as a modification of the goal; a refused one leaves
    // no trace.
    EXPECT_EQ(issue().modified_files.get().count("a.txt"), c.a_deleted ? 1u : 0u) << c.what;
  }
}

TEST_F(CodeWriter, RequestCarriesTheToolsFormatAndModels) {
  issue().thinking = ThinkingLevel::FAST;
  issue().llm_family = LlmFamily::GEMINI;
  ScriptedProviders agent([](const ProviderCallRecord&) {
    return answer(json::Json{{"deltas", json::Json::array()}});
  });
  // An empty delta list is a valid answer and yields an empty result, unlike a reply without any
  // answer, which throws.
  EXPECT_EQ(run(code_writer()), std::vector<FileDelta>{});
  ASSERT_EQ(agent.calls().size(), 1u);
  const ProviderCallRecord& call = agent.calls()[0];
  std::vector<std::string> tools = kTools;
  for (const char* name :
       {"mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool", "open_mcp_resource"})
    tools.push_back(name);
  EXPECT_EQ(call.params.tools, tools);
  EXPECT_EQ(call.params.response_format, reply_schemas::GoalDeltas());
  EXPECT_EQ(call.model,
            ai::get_model_catalog(LlmPurpose::CODE_WRITER, ThinkingLevel::FAST, LlmFamily::GEMINI)
                .front());
  // The expected model above comes from the same catalog, so that comparison would hold even if
  // the catalog ignored the family. This check rules that out.
  EXPECT_EQ(call.model.family(), LlmFamily::GEMINI);
  EXPECT_THAT(log_.lines(), Contains("INFO ==CODE_WRITER=="));
}

// The scope belongs to the step's own request: after a failing run, a later request deletes
// freely again.
TEST_F(CodeWriter, ScopeEndsWithTheRequestAlsoWhenItThrows) {
  write_file(dir_ / "b.txt", "b");
  {
    // The goal has no plan, so the step's scope permits no deletion. The block ends these
    // providers before the later ones are installed.
    ScriptedProviders failing(
        [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
    // The tool calls run before the responder throws, so the refusal is on record although the
    // request fails.
    failing.set_tool_script([](const ProviderCallRecord&) {
      return std::vector<ScriptedToolCall>{{"remove_file", remove("b.txt")}};
    });
    EXPECT_THROW(run(code_writer()), std::runtime_error);
    ASSERT_FALSE(failing.calls().empty());
    EXPECT_THAT(failing.calls()[0].tool_outputs[0],
                HasSubstr(std::string(ai::tools::kUnauthorizedDeleteMessage)));
    EXPECT_TRUE(fs::exists(dir_ / "b.txt"));
  }
  ScriptedProviders later([](const ProviderCallRecord&) { return answer("done"); });
  later.set_tool_script([](const ProviderCallRecord&) {
    return std::vector<ScriptedToolCall>{{"remove_file", remove("b.txt")}};
  });
  // Goes straight to the gateway instead of through the step, so no deletion scope should apply. A
  // scope left behind by the failed run would refuse this call.
  ai::ModelParams params;
  params.tools = std::vector<std::string>{"remove_file"};
  const json::Json results =
      run(ai::model_gateway(ai::get_model_catalog(LlmPurpose::TEST_REPAIR), "clean up", params));
  EXPECT_EQ(results, json::Json::array({"done"}));
  EXPECT_FALSE(fs::exists(dir_ / "b.txt"));
  EXPECT_THAT(later.calls()[0].tool_outputs[0],
              Not(HasSubstr(std::string(ai::tools::kUnauthorizedDeleteMessage))));
}

TEST_F(CodeWriter, NoAnswerIsATypedError) {
  // A reply without an answer must surface as NoAnswerError, not as an empty list that would look
  // like a run without changes.
  ScriptedProviders none([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_THROW(run(code_writer()), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
