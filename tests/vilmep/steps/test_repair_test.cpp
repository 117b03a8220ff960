// Test repair in a temporary project whose test runner is a real /bin/sh script: a scripted agent
// fixes, deletes or fails to fix test files through the real tools, and the step judges each file
// by running the agent's command itself.
#include "vilmep/steps/test_repair.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/py_repr.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/checkpoints/delta_list.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/steps/plain_goal.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path is relative, so the command works from the project root, where the fixture writes the
// script.
constexpr const char* kRunner = "sh t/run.sh";

// Runs the named test files (default: all four) and prints "FAIL <file>" for each failing one
// that still exists.
constexpr const char* kRunnerScript =
    "status=0\n"
    "for f in ${1:-t/a.sh t/b.sh t/c.sh t/d.sh}; do\n"
    "  if [ -f \"$f\" ] && ! sh \"$f\"; then echo \"FAIL $f\"; status=1; fi\n"
    "done\n"
    "exit $status\n";

// Stands in for the goal's failing-test probe: runs the command and reads its "FAIL" lines.
aio::Awaitable<std::optional<TestRun>> probe_by_output(std::string testing_cmd) {
  // No result at all stands for "the tests could not be run", which the step reports as a failure.
  // An empty command counts as that.
  if (testing_cmd.empty()) co_return std::nullopt;
  TestRun probed;
  probed.result = co_await run_shell_command(testing_cmd);
  // An error means that the command gave no usable run. A nonzero exit is no error here: the
  // status stays in the result for the step to judge.
  if (probed.result.error) co_return std::nullopt;
  for (const std::string& line : text::splitlines(probed.result.stdout_text)) {
    // Dropping the five characters of "FAIL " turns "FAIL t/a.sh" into the path t/a.sh. If no line
    // matches, the list stays empty and the step goes by the exit status.
    if (line.starts_with("FAIL ")) probed.failing.push_back({line.substr(5), "- it fails"});
  }
  co_return probed;
}

// Belongs to the whole run, not to one file: it is printed when the configured command exits with
// 0.
const Printed kTestsPassed{"\nRelated tests have passed!", "green"};

// The red line of a final run of `command` that exits with `status`, and the end of its output.
std::vector<Printed> still_failing(const std::string& command, int status,
                                   const std::string& tail) {
  // Returns the two lines in printed order, so index 1 is the output, the last thing the user
  // sees. The output is indented by two blanks, and `tail` is given without them.
  return {{"\nThe tests still fail: `" + command + "` exits with status " + std::to_string(status) +
               ".",
           "red"},
          {"\nThe end of the output of `" + command + "`:\n  " + tail, "white"}};
}

// The test file a repair prompt is about.
std::string file_of(const std::string& prompt) {
  // Finds the sentence that introduces the file and takes the rest of the line after it: "...file
  // pass:\n\nt/a.sh\n" gives "t/a.sh". It works on prompts that contain this sentence, which is
  // how the scripted agents know what file they are working on.
  const std::string before = "following file pass:\n\n";
  const std::size_t start = prompt.find(before) + before.size();
  return prompt.substr(start, prompt.find('\n', start) - start);
}

// The usual repair in these tests. A test file such as t/a.sh merely looks for src/a.ok, so saving
// that marker makes it pass; the contents do not matter.
std::vector<ScriptedToolCall> save(const std::string& path) {
  return {{"save_file", json::Json{{"filepath", path}, {"contents", "ok\n"}}}};
}

// Builds a line of two styled runs, the path in white and the verdict in its colour. The plain
// text is derived from the runs, and the line's own style is empty because each run has one.
Printed verdict(const std::string& path, const std::string& text, const std::string& style) {
  const StyledText runs{{"  " + path + ": ", "white"}, {text, style}};
  return {plain_text(runs), "", runs};
}

// Counts the entries in the checkpoint folder, one for each checkpoint. The folder may not exist
// before the first checkpoint, and a directory_iterator would throw on it, hence the test first.
std::size_t checkpoint_count(const fs::path& root) {
  const fs::path folder = root / ".vilmep" / "checkpoints";
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A signed-in session with a plain goal and a project whose four test files all fail at the start.
// A test removes the files it does not need; the runner skips missing ones.
class TestRepair : public BackendTest {
 protected:
  TestRepair() {
    sign_in(std::chrono::hours(1));
    *get_workflow_state().issue = plain_goal_issue("Make the tests pass");
    // Sets the configured test command. Most tests pass the same command to the step directly.
    session().project.project_config = json::Json{{"testing", {{"command", kRunner}}}};
    write_file(dir_ / "t/run.sh", kRunnerScript);
    for (const char* name : {"a", "b", "c", "d"}) {
      // Each test file holds a single `test -f` on its marker under src/, so it fails until the
      // scripted agent saves that marker.
      write_file(dir_ / "t" / (std::string(name) + ".sh"),
                 "test -f src/" + std::string(name) + ".ok\n");
    }
  }

  Issue& issue() { return *get_workflow_state().issue; }
};

// Four files with four different endings: repaired in the first pass, repaired in the second,
// deleted, and given up after two passes. The files are handled one after the other in the order
// the probe reported them.
TEST_F(TestRepair, RepairsDeletesAndGivesUpFileByFile) {
  // Set to the top level so that the first pass and the second use different models, which the end
  // of the test compares.
  issue().thinking = ThinkingLevel::MAX;
  std::map<std::string, int> passes;  // attempts so far per test file
  // The replies do not depend on the pass. What changes between the passes is whether the tools
  // have saved the marker by then.
  ScriptedProviders agent([&](const ProviderCallRecord& call) -> ai::ProviderReply {
    const std::string path = file_of(call.prompt);
    if (path == "t/c.sh") return answer("DELETED");
    // An empty reply uses up a pass just as a failing command does.
    if (path == "t/d.sh") return ai::ProviderReply{};  // the tool-call limit ran out
    return answer(kRunner + std::string(" ") + path + "\n");
  });
  // Edits for t/b.sh come in the second pass only, so its first command fails although the answer
  // is a valid one. Nothing is done for t/d.sh.
  agent.set_tool_script([&](const ProviderCallRecord& call) -> std::vector<ScriptedToolCall> {
    const std::string path = file_of(call.prompt);
    // A new key starts at 0, so the first request for a file counts as pass 1.
    const int pass = ++passes[path];
    if (path == "t/a.sh" && pass == 1) return save("src/a.ok");
    if (path == "t/b.sh" && pass == 2) return save("src/b.ok");
    if (path == "t/c.sh") return {{"remove_file", json::Json{{"filepath", "t/c.sh"}}}};
    return {};
  });

  // t/d.sh still fails when the configured command runs again.
  EXPECT_EQ(run(test_repair(kRunner, probe_by_output)), CheckOutcome::kFailed);

  // The full list of failing files is printed before any repair starts; each verdict then follows
  // as its file is settled.
  std::vector<Printed> expected = {
      {"\nThe following files have failing tests:", "yellow"},
      {"  t/a.sh", "white"},
      {"  t/b.sh", "white"},
      {"  t/c.sh", "white"},
      {"  t/d.sh", "white"},
      {"\nFixing tests:", "bold"},
      verdict("t/a.sh", "PASSED", "green"),
      verdict("t/b.sh", "PASSED", "green"),
      verdict("t/c.sh", "DELETED", "yellow"),
      verdict("t/d.sh", "FAILED (unable to fix)", "red"),
  };
  // The configured command runs once more at the end. By then t/a.sh and t/b.sh pass and t/c.sh is
  // gone, so the output has a single FAIL line.
  for (const Printed& line : still_failing(kRunner, 1, "FAIL t/d.sh"))
    expected.push_back(line);
  EXPECT_EQ(app_.printed, expected);
  // A file that is settled in its first pass gets no second one, and no file gets a third.
  EXPECT_EQ(passes, (std::map<std::string, int>{
                        {"t/a.sh", 1}, {"t/b.sh", 2}, {"t/c.sh", 1}, {"t/d.sh", 2}}));
  EXPECT_FALSE(fs::exists(dir_ / "t/c.sh"));
  // Four checkpoints for six passes: one is cut for each file, not for each attempt.
  EXPECT_EQ(checkpoint_count(dir_.path()), 4u);

  // The first pass runs at the goal's level, the second at MORE.
  const LlmModel at_goal_level =
      ai::get_model_catalog(LlmPurpose::TEST_REPAIR, ThinkingLevel::MAX)[0];
  const LlmModel at_more = ai::get_model_catalog(LlmPurpose::TEST_REPAIR, ThinkingLevel::MORE)[0];
  // If the two levels shared a model, the comparison below could not show which level a pass used.
  ASSERT_NE(at_goal_level, at_more);
  std::vector<LlmModel> models;
  for (const ProviderCallRecord& call : agent.calls())
    models.push_back(call.model);
  // In order: t/a.sh once, t/b.sh twice, t/c.sh once, t/d.sh twice. Each second pass has the other
  // model, and the next file starts again at the goal's level.
  EXPECT_EQ(models, (std::vector<LlmModel>{at_goal_level, at_goal_level, at_more, at_goal_level,
                                           at_goal_level, at_more}));

  // The log names a file by its whole failure record in Python notation, so the expected text is
  // built with the same function.
  const std::string d =
      json::py_repr(json::Json{{"filepath", "t/d.sh"}, {"why_failed", "- it fails"}});
  EXPECT_THAT(log_.lines(),
              Contains(StartsWith("ERROR First pass at fixing test file " + d + " failed.")));
  // The empty reply is logged as the reason why the last pass failed.
  EXPECT_THAT(log_.lines(),
              Contains(StartsWith("ERROR " + d + ": FAILED\nThe model gave no answer")));
  EXPECT_THAT(log_.lines(), Contains("INFO Fixed test: t/b.sh"));
}

// A model failure reverts to the checkpoint cut for the file in hand, never further back.
TEST_F(TestRepair, FailedModelRevertsOnlyTheCurrentFile) {
  // Leaves t/a.sh to succeed and t/b.sh to meet the failing model, in that order.
  for (const char* other : {"t/c.sh", "t/d.sh"})
    fs::remove(dir_ / other);
  ScriptedProviders agent([](const ProviderCallRecord& call) -> ai::ProviderReply {
    const std::string path = file_of(call.prompt);
    // Thrown for both passes of t/b.sh, so the file runs out of attempts.
    if (path == "t/b.sh") throw std::runtime_error("down");
    return answer(kRunner + std::string(" ") + path);
  });
  // Each file's marker is saved by a tool call. For t/b.sh that edit is what the revert has to
  // undo.
  agent.set_tool_script([](const ProviderCallRecord& call) {
    return file_of(call.prompt) == "t/a.sh" ? save("src/a.ok") : save("src/b.ok");
  });

  // Runs to its end: the model's exception becomes a verdict for the file and does not leave the
  // step.
  run(test_repair(kRunner, probe_by_output));

  // src/a.ok was saved before the checkpoint for t/b.sh was cut, so going back to that checkpoint
  // keeps it and removes src/b.ok.
  EXPECT_TRUE(fs::exists(dir_ / "src/a.ok"));
  EXPECT_FALSE(fs::exists(dir_ / "src/b.ok"));
  EXPECT_THAT(app_.printed, Contains(verdict("t/b.sh", "FAILED (unable to fix)", "red")));
  // The text of the exception ends up in the log, while the user sees just the verdict.
  EXPECT_THAT(log_.lines(), Contains(HasSubstr(": FAILED\ndown")));
}

// A checkpoint that cannot be created is logged as an error, and the file is repaired all the
// same.
TEST_F(TestRepair, RepairGoesOnWithoutACheckpoint) {
  for (const char* other : {"t/b.sh", "t/c.sh", "t/d.sh"})
    fs::remove(dir_ / other);
  // A plain file where the checkpoint folder belongs makes creating a checkpoint fail.
  write_file(dir_ / ".vilmep/checkpoints", "not a folder");
  ScriptedProviders agent([](const ProviderCallRecord&) { return answer("sh t/run.sh t/a.sh"); });
  agent.set_tool_script([](const ProviderCallRecord&) { return save("src/a.ok"); });

  EXPECT_EQ(run(test_repair(kRunner, probe_by_output)), CheckOutcome::kPassed);

  // Keeps the iterator arithmetic on the next line within the vector.
  ASSERT_GE(app_.printed.size(), 2u);
  EXPECT_EQ(std::vector<Printed>(app_.printed.end() - 2, app_.printed.end()),
            (std::vector<Printed>{verdict("t/a.sh", "PASSED", "green"), kTestsPassed}));
  EXPECT_THAT(log_.lines(),
              Contains(StartsWith("ERROR Error creating a checkpoint before running tests in "
                                  "{'filepath': 't/a.sh', 'why_failed': '- it fails'}: ")));
}

// Without a file to repair the first run's exit status decides; a program the shell cannot find
// is a settings problem.
TEST_F(TestRepair, NothingToRepair) {
  struct Case {
    std::string command;
    Printed said;
    CheckOutcome outcome;
    std::string output_shown;  // what the end of the output shows; "": no output shown
  };
  // Stands for a build that breaks before any test runs: a message on stderr, exit status 2 and no
  // "FAIL" line for the probe to read.
  const std::string broken = "echo './api.go:3:1: syntax error' >&2; exit 2";
  // The empty command gives no test run at all. The runner with a missing file has nothing to fail
  // and exits 0, which counts as passed. The broken build fails without naming a file. The unknown
  // program gets its own outcome and points the user to the setting.
  const std::vector<Case> cases = {
      {"", {"\nFailed to run tests.", "red"}, CheckOutcome::kFailed, ""},
      {"sh t/run.sh t/missing.sh", kTestsPassed, CheckOutcome::kPassed, ""},
      {broken,
       {"\nThe tests fail, and no failing test file was found to repair.", "red"},
       CheckOutcome::kFailed,
       "\n  ./api.go:3:1: syntax error"},
      {"vilmep-no-such-test ./...",
       {"\nThe test command was not found: `vilmep-no-such-test ./...`. Change it with /testing.",
        "red"},
       CheckOutcome::kCommandNotFound,
       "vilmep-no-such-test: not found"},
  };
  // None of the cases has a file to repair, so this answer must not be requested; the count after
  // the loop checks that.
  ScriptedProviders agent([](const ProviderCallRecord&) { return answer("unexpected"); });
  for (const Case& c : cases) {
    // The lines are checked by index, so those of the previous case have to go first.
    app_.printed.clear();
    EXPECT_EQ(run(test_repair(c.command, probe_by_output)), c.outcome) << c.command;
    ASSERT_EQ(app_.printed.size(), c.output_shown.empty() ? 1u : 2u) << c.command;
    EXPECT_EQ(app_.printed[0], c.said) << c.command;
    if (c.output_shown.empty()) continue;
    EXPECT_THAT(app_.printed[1].text, StartsWith("\nThe end of the output of `" + c.command + "`:"))
        << c.command;
    EXPECT_THAT(app_.printed[1].text, HasSubstr(c.output_shown)) << c.command;
  }
  EXPECT_TRUE(agent.calls().empty());
  // Checkpoints belong to the repair of a file, so none is cut when there is nothing to repair.
  EXPECT_EQ(checkpoint_count(dir_.path()), 0u);
}

// A command the model returns passes the unrestricted shell's gate before the step runs it.
TEST_F(TestRepair, ModelCommandNeedsApproval) {
  struct Case {
    std::string what;
    bool unattended;
    // The answers waiting for the user's prompts. Both must be used up by the end, which shows
    // that each pass asked.
    std::vector<std::string> choices;
    std::size_t prompts;
  };
  // Two passes each return the same command, so an attended user is asked twice. The unattended
  // run refuses both times without a question.
  const std::vector<Case> cases = {
      {"the user denies it twice", false, {"d", "d"}, 2},
      {"an unattended goal refuses without asking", true, {}, 0},
  };
  for (const char* other : {"t/b.sh", "t/c.sh", "t/d.sh"})
    fs::remove(dir_ / other);
  for (const Case& c : cases) {
    // Written again for each case, so each one starts with something that the command could
    // delete.
    write_file(dir_ / "x/keep.txt", "x");
    issue().full_auto = c.unattended;
    // The "goal" option together with full_auto makes the run one in which nobody can answer.
    session().cli_options = c.unattended ? json::Json{{"goal", "goals.md"}} : json::Json::object();
    app_.choices.assign(c.choices.begin(), c.choices.end());
    app_.calls.clear();
    app_.printed.clear();
    // The model returns a deletion in place of a test command; the step must not run it without
    // consent.
    ScriptedProviders agent([](const ProviderCallRecord&) { return answer("rm -rf x"); });

    run(test_repair(kRunner, probe_by_output));

    // The file would be gone if the command had run even once.
    EXPECT_TRUE(fs::exists(dir_ / "x/keep.txt")) << c.what;
    EXPECT_TRUE(app_.choices.empty()) << c.what;
    std::size_t prompts = 0;
    for (const Call& call : app_.calls)
      prompts += call.op == "get_choice";
    EXPECT_EQ(prompts, c.prompts) << c.what;
    EXPECT_THAT(app_.printed, Contains(verdict("t/a.sh", "FAILED (unable to fix)", "red")))
        << c.what;
    // A refusal costs the pass but does not end the repair: the second pass still takes place.
    EXPECT_EQ(agent.calls().size(), 2u) << c.what;
  }
}

// An answer settles a file only as what it claims to be: a "DELETED" file must be gone, and an
// answer that is no shell command is never run nor offered for approval.
TEST_F(TestRepair, AnAnswerThatIsNotWhatItClaimsIsUnableToFix) {
  // The first answer claims a deletion that did not happen. The others are prose, a fenced command
  // and a command followed by a sentence; each is refused as a whole, and no usable part is picked
  // out of it.
  const std::vector<std::string> answers = {
      "DELETED",
      "I fixed the expected value in t/a.sh; the tests pass now.",
      "All tests pass.",
      "```sh\nsh t/run.sh t/a.sh\n```",
      "sh t/run.sh t/a.sh\nThe tests pass.",
  };
  for (const char* other : {"t/b.sh", "t/c.sh", "t/d.sh"})
    fs::remove(dir_ / other);
  for (const std::string& reply : answers) {
    app_.calls.clear();
    app_.printed.clear();
    ScriptedProviders agent([&](const ProviderCallRecord&) { return answer(reply); });

    EXPECT_EQ(run(test_repair(kRunner, probe_by_output)), CheckOutcome::kFailed) << reply;

    EXPECT_TRUE(fs::exists(dir_ / "t/a.sh")) << reply;
    EXPECT_THAT(app_.printed, Contains(verdict("t/a.sh", "FAILED (unable to fix)", "red")))
        << reply;
    // Text that is no command must not even reach the approval prompt.
    for (const Call& call : app_.calls)
      EXPECT_NE(call.op, "get_choice") << reply;
    // A refused answer uses up its pass, so the model is asked once more and gives the same reply.
    EXPECT_EQ(agent.calls().size(), 2u) << reply;
  }
}

// A check command that runs no test passes its file, but only the configured command's exit
// status says whether the tests passed.
TEST_F(TestRepair, TheConfiguredCommandDecidesAfterTheRepairs) {
  for (const char* other : {"t/b.sh", "t/c.sh", "t/d.sh"})
    fs::remove(dir_ / other);
  issue().yolo.set(true);
  struct Case {
    std::string what;
    // What the agent changes before it answers; an empty list means that it claims success without
    // an edit.
    std::vector<ScriptedToolCall> edits;
    CheckOutcome outcome;
    Printed last;
  };
  // In both cases the returned command exits 0, so t/a.sh gets PASSED. Without an edit the
  // configured command still prints "FAIL t/a.sh" and exits 1, and the step fails. With src/a.ok
  // saved it exits 0, and the step passes.
  const std::vector<Case> cases = {
      {"nothing was repaired",
       {},
       CheckOutcome::kFailed,
       still_failing(kRunner, 1, "FAIL t/a.sh")[1]},
      {"the repair made the tests pass", save("src/a.ok"), CheckOutcome::kPassed, kTestsPassed},
  };
  for (const Case& c : cases) {
    // Makes t/a.sh fail at the start of each case, whatever the order of the cases.
    fs::remove(dir_ / "src/a.ok");
    app_.printed.clear();
    // The check names a test file that does not exist: it runs nothing and exits 0.
    ScriptedProviders agent(
        [](const ProviderCallRecord&) { return answer("sh t/run.sh t/none.sh"); });
    agent.set_tool_script([&](const ProviderCallRecord&) { return c.edits; });

    EXPECT_EQ(run(test_repair(kRunner, probe_by_output)), c.outcome) << c.what;

    EXPECT_THAT(app_.printed, Contains(verdict("t/a.sh", "PASSED", "green"))) << c.what;
    EXPECT_EQ(app_.printed.back(), c.last) << c.what;
    // A file's PASSED verdict must not bring the overall success line with it; that line appears
    // once if the final run passes and not at all otherwise.
    EXPECT_EQ(std::count(app_.printed.begin(), app_.printed.end(), kTestsPassed),
              c.outcome == CheckOutcome::kPassed ? 1 : 0)
        << c.what;
  }
}

// Compares whole prompts: without changes, with a clarified goal and changed files, and with the
// reasons for the failures.
TEST_F(TestRepair, PromptsByteForByte) {
  // The raw string starts with a line break of its own, which is part of the expected text. Edits
  // here have to follow the prompt exactly, blank lines included.
  const std::string tool_guide = R"(

# Available Tools
  - `list_folder`: To list the contents of a directory.
  - `fetch_file_digests`: To get summaries of files.
  - `view_file`: To read the contents of a file.
  - `patch_file`: To perform a precise find-and-replace on a file's content.
  - `pattern_substitute`: To perform a regex based find-and-replace.
  - `save_file`: To create a new file or completely overwrite an existing one.
  - `remove_file`: To delete a file.
  - `unrestricted_shell`: To execute shell commands.
  - `fetch_url`: To retrieve a web page.
  - `search_online`: To perform web searches.

Always use `fetch_file_digests` to study a file's summary before attempting
to read a file's contents using `view_file` or a shell command.

The `unrestricted_shell` tool might require user permission to run a command which
could be denied. If the user provides instructions/reasons with regards
to why permission was denied, you **must** adhere to these instructions.
**Do not** attempt to repeat a command that has been blocked or denied.

##MCP Tool Use
You may require the use of an MCP tool to perform the task.
Search available MCP capability with `mcp_tool_lookup`. Its result is
a JSON array of registry-verified metadata entries, not schemas. Use each
entry's exact `server_name` and `tool_name` with `bind_mcp_tool`
to inspect its full schema; search metadata is descriptive, not a
callable schema. Loading only makes the tool available; invoke it
in a subsequent tool call. Non-read-only tool invocations are subject
to user approval and may be denied. Never guess or alter identifiers.

##MCP Resource Lookup
Use MCP resource lookup when the task depends on relevant reference material
available through MCP that is not already answered by the codebase or context.
First call `mcp_resource_lookup`, select only a relevant result, then call
`open_mcp_resource` with that result's exact `server_name` as the reader's
`server` argument and its exact `uri`. Never guess or alter identifiers.
Resource searching and reading are read-only operations.
)";
  // Builds the part that all the expected prompts share, up to the "# Goal" heading. The file
  // appears in it twice, as the task's subject and in the output rules, and the command once.
  const auto body = [](const std::string& file, const std::string& command) {
    return R"(
# Task
You are a coding and testing assistant with access to filesystem tools.
Your task is to ensure the tests in the following file pass:

)" + file + R"(

**Only** focus on the tests in the above stated test file,
**do not** concern yourself with any other failing tests.


Execute the test command below or a modified version of it using the
`unrestricted_shell` tool to run the tests in the provided file and receive its
output.

Test command: `)" +
           command +
           R"(`


==VIL==TEST_REPAIR_INSTRUCTIONS==MEP==

Iterate over the following steps strictly a maximum of 3 times:

  1) Run the tests in the identified test file using the `unrestricted_shell` tool.

  2) Inspect the output and determine what needs to be done
     to fix the tests using the guidelines provided above.

  3) Use the available tools to make precise edits to the test file or
     underlying source code as required to ensure the test passes.

  4) Re-run the tests in the provided test file to verify if all tests pass.

  5) Repeat steps 1-4 a maximum of 3 times or until all the tests pass.

## Output
  - If the test file exists, you **must** return the test command that was
    used to run the tests in )" +
           file + R"(. **Only** return the command,
    **do not** include any prose, explanations, code fences or other
    decorations. Assume your response will be passed directly to the shell
    for execution.

  - If the test file was deleted, you **must** respond with the
    single word "DELETED"; **do not** include any prose, explanations,
    code fences or other decorations.

# Goal
)";
  };

  // With no recorded changes the "Modified Files" heading stays and is followed by an empty
  // section.
  EXPECT_EQ(
      build_test_repair_prompt("t/a.sh", "make test"),
      body("t/a.sh", "make test") + "Make the tests pass\n\n\n# Modified Files\n\n" + tool_guide);

  // Once it is set, the clarified goal stands in the prompt in place of the text the user typed.
  issue().clarified_goal = "Make t/a.sh pass";
  // Each entry holds a path, whether the file was deleted, and a summary; a deletion shows up as
  // "(deleted)" after the path.
  issue().deltas = {{"src/a.py", false, "Fixed the parser."}, {"old.py", true, "Removed."}};
  EXPECT_EQ(build_test_repair_prompt("t/b.sh", kRunner),
            body("t/b.sh", kRunner) + "Make t/a.sh pass\n\n\n# Modified Files\n" +
                collate_deltas(issue().deltas) + "\n" + tool_guide);
  EXPECT_EQ(collate_deltas(issue().deltas),
            "- src/a.py: Fixed the parser.\n- old.py (deleted): Removed.\n");

  // Which tests fail and why, as the test run showed, follow the file; blanks add nothing.
  std::string with_why = body("t/b.sh", kRunner);
  // Inserts right after the first mention of the file: find() gives its start and 6 is the length
  // of "t/b.sh". The second mention, in the output rules, stays as it is.
  with_why.replace(with_why.find("t/b.sh") + 6, 0,
                   "\n\nThe test run showed which of its tests fail and why:\n\n"
                   "- test_parse: expected 3, got 4");
  // The line breaks around the reason are trimmed, so the prompt's spacing does not depend on how
  // the reason was passed in.
  EXPECT_EQ(build_test_repair_prompt("t/b.sh", kRunner, "\n- test_parse: expected 3, got 4\n"),
            with_why + "Make t/a.sh pass\n\n\n# Modified Files\n" + collate_deltas(issue().deltas) +
                "\n" + tool_guide);
  EXPECT_EQ(build_test_repair_prompt("t/b.sh", kRunner, " \n"),
            build_test_repair_prompt("t/b.sh", kRunner));
}

// Each repair pass is told what the test run showed of the file's failing tests, not only that
// they fail.
TEST_F(TestRepair, EachPassIsToldWhyTheFilesTestsFail) {
  std::vector<std::string> prompts;
  ScriptedProviders agent([&](const ProviderCallRecord& call) {
    prompts.push_back(call.prompt);
    // `false` is a real command that exits 1, so the first pass fails its check and a second pass
    // has to follow.
    return answer("false");
  });
  // Names t/a.sh alone, with a reason of its own, whatever the runner printed. The other three
  // files fail too but are not repaired, because the step works from the probe's list.
  const vilmep::FailingTestProbe probe =
      [](std::string command) -> aio::Awaitable<std::optional<TestRun>> {
    TestRun probed;
    probed.result = co_await run_shell_command(command);
    probed.failing.push_back({"t/a.sh", "- test_sum: expected 5, got 4"});
    co_return probed;
  };
  run(test_repair(kRunner, probe));
  // Two prompts for one file, one for each pass.
  ASSERT_EQ(prompts.size(), 2u);
  // The second pass is given the reason again, since it starts from a new prompt.
  for (const std::string& prompt : prompts)
    EXPECT_THAT(prompt, HasSubstr("t/a.sh\n\nThe test run showed which of its tests fail and "
                                  "why:\n\n- test_sum: expected 5, got 4\n"));
}

// Calls a single pass directly. Its result is the model's reply as it came, blanks and line break
// included, and the record may lack "why_failed".
TEST_F(TestRepair, PassRequestCarriesTheTools) {
  ScriptedProviders agent([](const ProviderCallRecord&) { return answer("  make test\n"); });
  EXPECT_EQ(run(fix_test_file(json::Json{{"filepath", "t/a.sh"}}, "make test")), "  make test\n");
  ASSERT_EQ(agent.calls().size(), 1u);
  // The lists are compared in order, so adding or moving a tool means changing this one as well.
  EXPECT_EQ(
      agent.calls()[0].params.tools,
      (std::vector<std::string>{
          "list_folder", "fetch_file_digests", "view_file", "patch_file", "save_file",
          "remove_file", "pattern_substitute", "unrestricted_shell", "fetch_url", "search_online",
          "mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool", "open_mcp_resource"}));
  EXPECT_FALSE(agent.calls()[0].params.response_format);
}

// The check runs a returned command and reports whether it succeeded; what the command prints
// plays no part.
TEST_F(TestRepair, CheckJudgesTheExitStatus) {
  struct Case {
    std::string command;
    bool passed;
  };
  // In a plain shell pipeline the status is that of the last program, so `| cat` would hide the
  // failure; the check must report it all the same. A blank command fails, so an empty answer
  // cannot pass a file.
  const std::vector<Case> cases = {
      {"sh t/run.sh t/c.sh", true},         // the file is missing: nothing fails
      {"sh t/run.sh t/a.sh", false},        // exits 1
      {"sh t/run.sh t/a.sh | cat", false},  // fails before the pipe's last program
      {"\n sh t/run.sh t/c.sh \n", true},   // run as returned
      {"  ", false},                        // nothing to run
  };
  for (const Case& c : cases) {
    // With t/c.sh gone the runner skips it and exits 0, which gives the passing cases a command
    // that needs no marker file.
    fs::remove(dir_ / "t/c.sh");
    EXPECT_EQ(run(check_test_file(c.command)), c.passed) << c.command;
  }
}

}  // namespace
}  // namespace vilmep::testing
