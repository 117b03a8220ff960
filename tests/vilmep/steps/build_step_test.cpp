// The build step with real commands under /bin/sh, a real code-base index for the folder tree,
// and scripted models behind the real gateway.
#include "vilmep/steps/build_step.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/steps/step_support.hpp"

#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/index/codebase_test_support.hpp"
#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

class BuildStep : public ExecutionStepTest {
 protected:
  void configure_build(const std::string& command) {
    // The cases still run their command with enabled set to false, so build_step itself does not
    // go by that flag; deciding whether to call it is up to the caller.
    configure("building", {{"enabled", false}, {"command", command}});
  }
};

TEST_F(BuildStep, TheCommandsOwnOutcomeNeedsNoAgent) {
  // record("build") makes the command leave a line that runs() reads back, so an empty runs text
  // means the command never started.
  const struct {
    const char* what;
    std::string command;
    std::string runs;
    Printed printed;
    bool root_missing = false;
  } cases[] = {
      {"the build succeeds",
       record("build"),
       "build\n",
       {"\nProject build succeeded!", "green", {}}},
      {"the build cannot start",
       record("build"),
       "",
       {"\nProject build failed or timed out.", "red", {}},
       /*root_missing=*/true},
      {"an empty command is not run",
       "  ",
       "",
       {"\nBuild command not set (set with /building); skipping build.", "yellow", {}}},
  };
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  for (const auto& c : cases) {
    start_case();
    // Without the project folder the command has no directory to run in, so it cannot start. This
    // is reported at once, without asking the agent.
    if (c.root_missing) std::filesystem::remove_all(root());
    configure_build(c.command);
    run(build_step());
    EXPECT_EQ(runs(), c.runs) << c.what;
    EXPECT_EQ(app_.printed, std::vector<Printed>{c.printed}) << c.what;
  }
  // The calls are counted over all three cases, so a single request to a model in any of them
  // fails the test.
  EXPECT_TRUE(providers.calls().empty());
}

TEST_F(BuildStep, AFailedBuildGoesToTheAgentWithItsResultAndTheTree) {
  // printf turns the octal escapes into the two UTF-8 bytes of é, so the command holds backslashes
  // while its output holds the letter. The command also writes to both streams and exits with 2,
  // so each field of the result can be recognised in the prompt. The outer blanks must be gone
  // there.
  configure_build(" printf 'caf\\303\\251 \"q\"\\n'; echo 'no rule' >&2; exit 2 ");
  get_project_state().project_files = {"Makefile", "src/main.c"};
  // The index supplies the description of src/, which the tree in the prompt shows in brackets;
  // the file counts match the two project files set above.
  aio::run(codebase_test::write_index(root(), {}, {{"src/", "Sources"}}));
  issue().llm_family = LlmFamily::GEMINI;
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  run(build_step());
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  expect_first_model(call.model, LlmPurpose::BUILD_STEP, LlmFamily::GEMINI);
  EXPECT_EQ(call.params.tools, (std::vector<std::string>{"list_folder", "view_file", "patch_file",
                                                         "pattern_substitute", "unrestricted_shell",
                                                         "fetch_url", "search_online"}));
  // No response format is requested, because the agent answers in plain text: the word SUCCESS or
  // a short reason.
  EXPECT_FALSE(call.params.response_format);
  EXPECT_EQ(
      call.prompt,
      "\n# Task\nYou are a build assistant with access to filesystem tools. Your task is to\nget "
      "the project to build successfully.\n\nIterate over the following steps strictly a maximum "
      "of 5 times:\n    1) If the build failed, inspect relevant files using `view_file`.\n    2) "
      "Apply precise edits using `patch_file` or `pattern_substitute` where\n       necessary to "
      "fix the build issue. *Do not* modify files using shell\n       commands.\n    3) You may "
      "also have to conduct other operations such as installing\n       libraries/packages to "
      "get the project to build; use `unrestricted_shell`\n       for such tasks.\n    4) Re-run "
      "the build command using `unrestricted_shell` to verify if\n       issues remain.\n    5) "
      "Repeat steps 1-4 until the build succeeds or a maximum of\n       5 times.\n\nBuild "
      "command: `printf 'caf\\303\\251 \"q\"\\n'; echo 'no rule' >&2; exit 2`\n\nImportant "
      "restrictions:\n    - Only modify files necessary to get the build to succeed.\n\nAvailable "
      "tools:\n    - `list_folder`: To list the contents of a directory.\n    - `view_file`: To "
      "read the contents of files.\n    - `patch_file`: To edit a file.\n    - "
      "`pattern_substitute`: To make regex based replacements in a file.\n    - "
      "`unrestricted_shell`: To execute shell commands.\n    - `fetch_url`: To retrieve a web "
      "page.\n    - `search_online`: To perform web searches.\n\nThe `unrestricted_shell` tool "
      "might require user permission to run a command which\ncould be denied. If the user "
      "provides instructions/reasons with regards\nto why permission was denied, you **must** "
      "adhere to these instructions.\n**Do not** attempt to repeat a command that has been "
      "blocked or denied.\n\n# Context\nThe previous build run produced the following "
      "output:\n```json\n{\n  \"command\": \"printf 'caf\\\\303\\\\251 \\\"q\\\"\\\\n'; echo "
      "'no rule' >&2; exit 2\",\n  \"stdout\": \"caf\\u00e9 \\\"q\\\"\\n\",\n  \"stderr\": \"no "
      "rule\\n\",\n  \"returncode\": 2,\n  \"error\": null,\n  \"timed_out\": false\n}\n```\n\n"
      "# Codebase Folder Structure\n./\n├── 1 file\n└── src/ (Sources)\n    └── 1 file\n\n"
      "# Output\n    - If the build succeeds, respond with the single word \"SUCCESS\".\n    - If "
      "after 5 attempts, the build still fails, respond\n      with a short description (<150 "
      "chars) of why the build failed.\n");
  // The agent said SUCCESS, but the command still fails: the build failed.
  ASSERT_EQ(app_.printed.size(), 2u);
  EXPECT_EQ(app_.printed[0], (Printed{"\nBuild failed.", "red", {}}));
  // Standard output comes before standard error, each line is indented by two blanks, and é
  // appears as a letter again.
  EXPECT_THAT(app_.printed[1].text, ::testing::EndsWith("`:\n  café \"q\"\n  no rule"));
  EXPECT_THAT(log_.lines(), ::testing::Contains("INFO ==BUILD_STEP=="));
}

TEST_F(BuildStep, ANoFilesProjectHasAnEmptyTreeSection) {
  // A default ShellResult stands for a command with no exit status, so returncode must be null and
  // not 0, which would read as success.
  const std::string prompt = run(build_build_prompt("make", ShellResult{}));
  // With no files the heading stays and its body is empty, so the prompt keeps its shape.
  EXPECT_THAT(prompt, ::testing::HasSubstr("# Codebase Folder Structure\n\n\n# Output\n"));
  EXPECT_THAT(prompt, ::testing::HasSubstr("\"returncode\": null,\n  \"error\": null"));
}

TEST_F(BuildStep, TheCommandRunAfterTheAgentDecidesAndTheAnswerIsTheReason) {
  // The first run creates the file seen and fails; the second finds it and passes. The step
  // therefore passes on its second run even when the agent's reply is "gave up".
  const std::string passes_second_time = "test -f seen || { touch seen; exit 1; }";
  const std::string always_fails = "echo 'fatal: foo.h missing' >&2; exit 1";
  const Printed failed{"\nBuild failed.", "red", {}};
  const Printed tail{
      "\nThe end of the output of `" + always_fails + "`:\n  fatal: foo.h missing", "white", {}};
  // The reply never decides the outcome, only what is printed after a failure. Exactly "SUCCESS"
  // is left out as it gives no reason, while "SUCCESS." differs by a full stop and is shown as
  // one. In the last case the title sequence is removed from the reply; its literal is split
  // because the f of foo.h would otherwise be read as part of the hex escape.
  const struct {
    std::string command;
    std::string reply;
    CheckOutcome outcome;
    std::vector<Printed> printed;
  } cases[] = {
      {passes_second_time, "SUCCESS", CheckOutcome::kPassed, {{"\nBuild succeeded!", "green", {}}}},
      {passes_second_time, "gave up", CheckOutcome::kPassed, {{"\nBuild succeeded!", "green", {}}}},
      {always_fails, "SUCCESS", CheckOutcome::kFailed, {failed, tail}},
      {always_fails, "SUCCESS.", CheckOutcome::kFailed, {failed, {"SUCCESS.", "white", {}}, tail}},
      {always_fails,
       " Missing header \x1b]0;x\x07"
       "foo.h",
       CheckOutcome::kFailed,
       {failed, {" Missing header foo.h", "white", {}}, tail}},
  };
  for (const auto& c : cases) {
    // Two cases in a row use the command that looks for the file seen. A copy left by the first
    // would let the second pass at once, without the agent.
    start_case();
    configure_build(c.command);
    ScriptedProviders providers([&](const ProviderCallRecord&) { return answer(c.reply); });
    EXPECT_EQ(run(build_step()), c.outcome) << c.command << " / " << c.reply;
    EXPECT_EQ(app_.printed, c.printed) << c.command << " / " << c.reply;
  }
}

// The command above a failure's output is shown as it runs: escaped, never stripped.
TEST_F(BuildStep, TheOutputsTailShowsItsCommandEscaped) {
  // The result is filled in by hand, so only the printing is tested and no command runs.
  ShellResult result;
  result.command = "make\x1b[2J all\u202e";
  result.stderr_text = "boom\n";
  print_output_tail(result);
  ASSERT_EQ(app_.printed.size(), 1u);
  // The escape character and U+202E, which reverses the reading direction, appear as visible
  // codes, so the user can see that they are part of the command.
  EXPECT_EQ(app_.printed[0].text, "\nThe end of the output of `make\\x1b[2J all\\u202e`:\n  boom");
}

TEST_F(BuildStep, ACommandTheShellCannotFindIsASettingsProblemWithoutTheAgent) {
  // The recording part runs first and the missing program second, so the shell does start and it
  // is the shell that reports the unknown command. This differs from a build that cannot start at
  // all.
  configure_build(record("build") + "vilmep-no-such-builder --all");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  EXPECT_EQ(run(build_step()), CheckOutcome::kCommandNotFound);
  EXPECT_TRUE(providers.calls().empty());
  EXPECT_EQ(runs(), "build\n");
  // The first message names the command and the setting to change; the second holds the shell's
  // own error.
  ASSERT_EQ(app_.printed.size(), 2u);
  EXPECT_THAT(app_.printed[0].text,
              ::testing::EndsWith("vilmep-no-such-builder --all`. Change it with /building."));
  EXPECT_THAT(app_.printed[0].text, ::testing::StartsWith("\nThe build command was not found: `"));
  EXPECT_THAT(app_.printed[1].text,
              ::testing::HasSubstr("vilmep-no-such-builder: command not found"));
}

// The build command runs confined: it writes the project, never the repository's folder nor
// what lies outside the project.
TEST_F(BuildStep, TheBuildCommandRunsConfined) {
  const TempDir elsewhere;
  // The hooks folder must exist beforehand; otherwise the write to it would fail for lack of a
  // folder and prove nothing about confinement.
  std::filesystem::create_directories(root() / ".git/hooks");
  // The parts are joined by semicolons and end in exit 0, so a refused write does not change the
  // outcome. The proof lies in which files exist afterwards, not in the status.
  configure_build(record("build") + "echo built > out.txt; echo planted > '" +
                  (elsewhere / "x").string() + "'; echo planted > .git/hooks/pre-commit; exit 0");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  EXPECT_EQ(run(build_step()), CheckOutcome::kPassed);
  EXPECT_EQ(runs(), "build\n");
  EXPECT_EQ(read_file(root() / "out.txt"), "built\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "x"));
  EXPECT_FALSE(std::filesystem::exists(root() / ".git/hooks/pre-commit"));
}

TEST_F(BuildStep, ModelFailuresPropagateAndRevertTheStepsCheckpoint) {
  // The command fails without writing anything, so the step goes on to the agent, and the failure
  // that propagates is the model request's.
  configure_build("exit 1");
  EXPECT_EQ(work_file_after_failed_requests([] { return build_step(); }), "checkpointed\n");
}

}  // namespace
}  // namespace vilmep::testing
