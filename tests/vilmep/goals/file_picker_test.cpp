// The file-picking step against scripted providers, with the listing read from a real index.
#include "vilmep/goals/file_picker.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/models/reply_schemas.hpp"

#include "tests/vilmep/goals/planning_step_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Paths = std::vector<std::string>;

// Compared as exact text in the whole-prompt tests; its length also tells the helper below where
// the sections start.
constexpr const char* kHead =
    "\n==VIL==SELECT_FILE_INSTRUCTIONS==MEP==\n\nHere is the information to get started:\n\n";
constexpr const char* kTail =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output to "
    "complete the task.\n";

// Wraps the paths in the reply shape the picker reads: an object with a "files" list.
ai::ProviderReply select(Paths files) {
  return answer(json::Json{{"files", files}});
}

// The prompt between its opening and the listing.
std::string sections(const std::string& prompt) {
  // Skips the opening by length without comparing it, so the prompt must begin with it. The second
  // argument of substr is a count, hence the subtraction.
  const std::size_t start = std::string(kHead).size();
  return prompt.substr(start, prompt.find("# Codebase File Structure") - start);
}

class FilePicker : public PlanningInputsTest {};

TEST_F(FilePicker, MinimalPromptAndRequest) {
  // No summary is given for the file, so the listing shows its bare name, with no colon or label.
  project({"src/app.py"});
  Issue& issue = goal("Add caching");
  ScriptedProviders providers([](const ProviderCallRecord&) { return select({"src/app.py"}); });
  EXPECT_THAT(run(file_picker(issue)), ElementsAre("src/app.py"));
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  // The listing runs straight into the closing text, with no details section between them, as this
  // goal has no target files.
  EXPECT_EQ(call.prompt, std::string(kHead) +
                             "# Goal\nAdd caching\n\n\n\n\n\n\n\n# Codebase File Structure\n./\n"
                             "└── src/\n    └── app.py" +
                             kTail);
  EXPECT_EQ(call.params.response_format, reply_schemas::Selections());
  // Both sides are lists, so the order of the tools matters as well as their names.
  EXPECT_EQ(call.params.tools,
            Paths({"list_folder", "fetch_file_digests", "view_file", "restricted_shell"}));
  EXPECT_THAT(log_.lines(), Contains("INFO ==FILE_PICKER=="));
  EXPECT_THAT(log_.lines(), Contains("DEBUG Calling AI to select relevant files."));
  EXPECT_THAT(log_.lines(), Contains("INFO file_picker returning 1 files."));
}

TEST_F(FilePicker, ItsShellStartsNoProgramThatRunsTheProjectsCode) {
  project({"src/app.py"});
  Issue& issue = goal("Add caching");
  // Written after the project is set up, so it serves the shell commands rather than the listing.
  write_file(dir_ / "Makefile", "test:\n\t@echo tests-ran\n");
  ScriptedProviders providers([](const ProviderCallRecord&) { return select({"src/app.py"}); });
  // Both commands run within the one provider call. The second shows that a refusal blocks just
  // that command: the shell still works in the project folder, and the picker still returns its
  // answer.
  providers.set_tool_script([](const ProviderCallRecord&) {
    return std::vector<ScriptedToolCall>{{"restricted_shell", {{"command", "make test"}}},
                                         {"restricted_shell", {{"command", "ls"}}}};
  });
  EXPECT_THAT(run(file_picker(issue)), ElementsAre("src/app.py"));
  ASSERT_EQ(providers.calls().size(), 1u);
  const std::vector<std::string>& outputs = providers.calls()[0].tool_outputs;
  ASSERT_EQ(outputs.size(), 2u);
  // The refusal comes back to the model as ordinary tool output and does not end the run.
  EXPECT_THAT(outputs[0], HasSubstr("BLOCKED: Command `make` is not authorised."));
  EXPECT_THAT(outputs[1], HasSubstr("Makefile"));
}

TEST_F(FilePicker, FullPromptCarriesEverySectionAndTheTargetDetails) {
  // The four files take different paths: the build output is hidden by the goal's ignore tag, the
  // guide has no label, the app has a label but an empty digest, and the cache file has both a
  // label and a full digest.
  project({"src/cache.py", "src/app.py", "docs/guide.md", "build/out.o"},
          {{"src/cache.py",
            R"({"summary": "Caches values.", "dependencies": ["functools"],
                "functions": [{"name": "get", "summary": "Reads a value."}], "num_lines": 12})",
            "Cache"},
           {"src/app.py", "{}", "Entry point"}});
  Issue& issue = goal("Add caching #ignore(build/**) #llm-family(gemini)");
  // Replaces the goal in the prompt only. The tags stand in the original goal, and they still
  // choose the ignored files and the model family.
  issue.clarified_goal = "Add an LRU cache";
  issue.clarification = std::vector<Clarification>{{"Size?", "100"}};
  issue.proposal = Proposal{"Use functools.", 2, {"src/cache.py"}, {}, {}};
  issue.prev_goal_context = "Earlier work.";
  // This file is also the proposal's target, and it alone gets a detailed summary; the others stay
  // at one line in the tree.
  issue.files = {"src/cache.py"};
  ScriptedProviders providers([](const ProviderCallRecord&) { return select({}); });
  EXPECT_THAT(run(file_picker(issue)), IsEmpty());
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(providers.calls()[0].prompt,
            std::string(kHead) +
                "# Goal\nAdd an LRU cache\n\n"
                "# Clarification\n**Question:** Size?\n**Answer:** 100\n\n\n"
                "# Proposal\nUse functools.\n\n"
                "\n# Previous Goal Context\n```markdown\nEarlier work.\n```\n\n\n"
                "# Codebase File Structure\n./\n├── docs/\n│   └── guide.md\n└── src/\n"
                "    ├── app.py: Entry point\n    └── cache.py: Cache\n\n"
                "# Detailed File Summaries\n\n## src/cache.py\n\n**File Summary**:\nCaches values."
                "\n\n**Dependencies**:\n  - functools\n\n**Functions:**\n  - **get**: Reads a "
                "value.\n\n**Num Lines**: 12\n" +
                kTail);
  EXPECT_EQ(providers.calls()[0].model.family(), LlmFamily::GEMINI);
  // An answer that selects nothing is still an answer, so the count is logged as 0 and not as a
  // missing reply.
  EXPECT_THAT(log_.lines(), Contains("INFO file_picker returning 0 files."));
}

TEST_F(FilePicker, SectionsFallBackWhenTheirValuesAreEmpty) {
  struct Case {
    std::string goal;
    std::optional<std::string> clarified;
    std::optional<Proposal> proposal;
    std::optional<std::string> previous;
    std::string sections;
  };
  // Empty text counts as absent for the clarified goal, the proposal and the previous context, so
  // the first and third cases match. Eight line breaks follow the goal when nothing else is
  // present. A proposal splits them into four before its heading and four after its text. The
  // empty goal shows nine, as the heading adds its own.
  const std::vector<Case> cases = {
      {"Fix it", "", std::nullopt, std::nullopt, "# Goal\nFix it\n\n\n\n\n\n\n\n"},
      {"", std::nullopt, std::nullopt, std::nullopt, "# Goal\n\n\n\n\n\n\n\n\n"},
      {"Fix it", std::nullopt, Proposal{"", 1, {"a"}, {}, {}}, "",
       "# Goal\nFix it\n\n\n\n\n\n\n\n"},
      {"Fix it", "Fix it well", Proposal{"Plan", 1, {}, {}, {}}, std::nullopt,
       "# Goal\nFix it well\n\n\n\n# Proposal\nPlan\n\n\n\n"},
  };
  project({"a"});
  for (const Case& c : cases) {
    Issue& issue = goal(c.goal);
    // The optional fields are all assigned in each pass, so a value from an earlier case cannot
    // carry over. The clarification list is present but empty, and must print no heading.
    issue.clarified_goal = c.clarified;
    issue.proposal = c.proposal;
    issue.prev_goal_context = c.previous;
    issue.clarification = std::vector<Clarification>{};
    // A new script for each pass makes call 0 the request of the current case.
    ScriptedProviders providers([](const ProviderCallRecord&) { return select({}); });
    run(file_picker(issue));
    EXPECT_EQ(sections(providers.calls().at(0).prompt), c.sections) << c.goal;
  }
}

TEST_F(FilePicker, AnswerIsCleanedByTheGoalsFocusAndIgnorePatterns) {
  project({"src/a.py", "src/b.py", "src/gen/c.py", "docs/d.md"});
  Issue& issue = goal("Tidy #focus(src/**) #ignore(src/gen/**)");
  ScriptedProviders providers([](const ProviderCallRecord&) {
    // Six entries shrink to two: the repeated path counts once, "missing.py" is not in the
    // project, the file under src/gen is ignored, and the one under docs lies outside the focus.
    return select({"src/a.py", "src/b.py", "src/a.py", "missing.py", "src/gen/c.py", "docs/d.md"});
  });
  // The order of the cleaned selection is deliberately left open.
  EXPECT_THAT(run(file_picker(issue)), UnorderedElementsAre("src/a.py", "src/b.py"));
  // The same patterns limit the listing, so the model is not shown files that would be removed
  // from its answer.
  EXPECT_THAT(providers.calls()[0].prompt,
              ::testing::HasSubstr("# Codebase File Structure\n./\n└── src/\n    ├── a.py\n"
                                   "    └── b.py\n\n# Task Completion"));
  // The logged count is taken after the cleaning.
  EXPECT_THAT(log_.lines(), Contains("INFO file_picker returning 2 files."));
}

TEST_F(FilePicker, NoAnswerGivesAnEmptySelectionWithAWarning) {
  project({"a"});
  Issue& issue = goal("Fix it");
  // A reply without content is not an error here, unlike in the epic planner: the caller gets an
  // empty list and the log a warning.
  ScriptedProviders providers([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_THAT(run(file_picker(issue)), IsEmpty());
  EXPECT_THAT(log_.lines(), Contains("WARNING No response from AI; returning empty selection."));
  // The count line must be absent, so that the log tells a missing answer from an empty selection.
  EXPECT_THAT(log_.lines(),
              ::testing::Not(Contains(::testing::HasSubstr("file_picker returning"))));
}

}  // namespace
}  // namespace vilmep::testing
