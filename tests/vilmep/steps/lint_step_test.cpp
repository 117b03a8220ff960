// The lint step with real commands under /bin/sh and scripted models behind the real gateway.
#include "vilmep/steps/lint_step.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/model_reply_scripts.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

// The file's text; "" while it does not exist or is still empty.
std::string read_or_empty(const std::string& path) {
  // Looks for the file before reading it, because the caller polls a path that a child process has
  // yet to create.
  return std::filesystem::exists(path) ? read_file(path) : "";
}

// Printed values are compared whole, so tests that list these constants pin the leading newline,
// the colour and the empty list of styled runs as well as the words.
const Printed kPassed{"\nLinting checks have passed!", "green", {}};
// Ends a step whose check could not be started at all, for instance because the project root is
// gone. A check that ran and exited nonzero leads to kStillFails instead.
const Printed kCheckFailed{"\nLinting command failed or timed out.", "red", {}};
// Printed when the check still fails after the agent has had its turn, unless the agent's reply
// lists project files; then a header with those files takes its place.
const Printed kStillFails{"\nThe lint check still fails.", "red", {}};

// Fixture for the lint step. The two files set here give the step something to lint, since an
// empty set of modified files makes it return silently; a test that cares about the files sets its
// own.
class LintStep : public ExecutionStepTest {
 protected:
  LintStep() { issue().modified_files.set({"a.py", "src/b.py"}); }
  // Writes the whole linting section at once. An empty `fix` means that no fixer is configured,
  // which sends a failing check straight to the agent.
  void configure_lint(const std::string& check, const std::string& fix, bool enabled = true) {
    configure("linting", {{"enabled", enabled}, {"check", check}, {"fix", fix}});
  }
};

// Four settings that end the step before any command or model request. The first three explain
// themselves in one yellow line; with no modified files the step prints nothing, although its
// check would fail if it ran.
TEST_F(LintStep, StopsBeforeRunningAnything) {
  const struct {
    const char* what;
    std::optional<json::Json> linting;  // none: no configuration loaded
    std::set<std::string> modified;
    std::vector<Printed> printed;
  } cases[] = {
      {"no configuration",
       std::nullopt,
       {"a.py"},
       {{"\nLinting not enabled (enable with /linting).", "yellow", {}}}},
      {"disabled with both commands",
       json::Json{{"enabled", false}, {"check", record("check")}, {"fix", record("fix")}},
       {"a.py"},
       {{"\nLinting not enabled (enable with /linting).", "yellow", {}}}},
      {"a check of blanks",
       json::Json{{"enabled", true}, {"check", "  \t"}, {"fix", "x"}},
       {"a.py"},
       {{"\nLinting command not specified.", "yellow", {}}}},
      {"no changed files",
       json::Json{{"enabled", true}, {"check", record("check") + "exit 1"}},
       {},
       {}},
  };
  // Declared outside the loop so that the single assertion on calls() after it covers all the
  // cases together.
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  for (const auto& c : cases) {
    start_case();
    // Dropping the configuration lets the nullopt case run with none loaded and keeps one case's
    // linting section out of the next.
    get_project_state().project_config.reset();
    if (c.linting) configure("linting", *c.linting);
    issue().modified_files.set(c.modified);
    run(lint_step());
    EXPECT_EQ(app_.printed, c.printed) << c.what;
    // The recording commands would leave their names in this log, so an empty log shows that
    // neither check nor fix was started.
    EXPECT_EQ(runs(), "") << c.what;
  }
  EXPECT_TRUE(providers.calls().empty());
}

// Walks the step's full path: check, fix, check again, agent, last check. It stops at the first
// check that passes or at the first command that cannot start.
TEST_F(LintStep, RunsCheckFixAndRecheckInOrder) {
  // Logs its run, then exits 1 until a file named `fixed` exists. One fixer below creates that
  // file; with the others this check keeps failing.
  const std::string fails_until_fixed = record("check") + "test -f fixed";
  // With no fixer, the first check creates `seen` and exits 1, the agent is asked, and the second
  // check finds `seen` and passes: two checks in the log. With a fixer that exits 7 the step
  // carries on as if it had succeeded, so the log reads check, fix, check, then check once more
  // after the agent.
  const struct {
    const char* what;
    std::string check;
    std::string fix;
    // The expected log of commands in the order they ran, one name on a line; it is empty when not
    // even the first check could start.
    std::string runs;
    // Whether the model is asked. It is asked once at most, even when the check after it still
    // fails.
    bool agent;
    std::vector<Printed> printed;
    // Defaulted so that just the case whose root is gone before the step begins has to spell it
    // out.
    bool root_missing = false;
  } cases[] = {
      {"the check passes", record("check"), record("fix"), "check\n", false, {kPassed}},
      {"the fixer repairs",
       fails_until_fixed,
       record("fix") + "touch fixed",
       "check\nfix\ncheck\n",
       false,
       {kPassed}},
      {"no fixer: straight to the agent, then the check again",
       record("check") + "test -f seen || { touch seen; exit 1; }",
       "",
       "check\ncheck\n",
       true,
       {kPassed}},
      {"the fixer's status is ignored",
       fails_until_fixed,
       record("fix") + "exit 7",
       "check\nfix\ncheck\ncheck\n",
       true,
       {kStillFails}},
      {"the check cannot start",
       record("check"),
       record("fix"),
       "",
       false,
       {kCheckFailed},
       /*root_missing=*/true},
      {"the fixer cannot start",
       record("check") + remove_root() + "exit 1",
       record("fix"),
       "check\n",
       false,
       {{"\nLinting fix command failed or timed out.", "red", {}}}},
      {"the re-check cannot start",
       fails_until_fixed,
       record("fix") + remove_root(),
       "check\nfix\n",
       false,
       {kCheckFailed}},
  };
  // A confined command cannot remove the project's root (it is where the root is mounted): these
  // commands run unconfined so that a later one finds no root.
  get_state().user_settings["confinement"]["enabled"] = false;
  for (const auto& c : cases) {
    start_case();
    // Done after the case is set up and before the step runs, so the very first check has no
    // directory to start in. The other two "cannot start" cases remove the root from inside a
    // command instead, which lets the earlier commands run.
    if (c.root_missing) std::filesystem::remove_all(root());
    configure_lint(c.check, c.fix);
    // Created anew in each iteration, so the call count below belongs to this case alone.
    ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
    run(lint_step());
    EXPECT_EQ(runs(), c.runs) << c.what;
    EXPECT_EQ(providers.calls().size(), c.agent ? 1u : 0u) << c.what;
    EXPECT_EQ(app_.printed, c.printed) << c.what;
  }
}

// Pins the complete request to the model: model choice, tools, prompt and the absence of a
// response format.
TEST_F(LintStep, TheAgentGetsTheCommandsTheFilesAndFourTools) {
  // The blanks around both commands must be gone in the prompt, which shows `exit 1` and `true`.
  // The fixer succeeds but changes nothing, so the second check fails too and the step reaches the
  // agent.
  configure_lint("  exit 1  ", " true ");
  issue().llm_family = LlmFamily::ANTHROPIC;
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  run(lint_step());
  // ASSERT rather than EXPECT, because the lines below index the first call.
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  expect_first_model(call.model, LlmPurpose::LINT_STEP, LlmFamily::ANTHROPIC);
  EXPECT_EQ(call.params.tools,
            (std::vector<std::string>{"view_file", "patch_file", "pattern_substitute",
                                      "unrestricted_shell"}));
  // The agent answers in free text, a single word or a list of paths, which the step interprets
  // itself.
  EXPECT_FALSE(call.params.response_format);
  // The whole prompt is compared, blank lines included, so any change of wording has to be made
  // here too. The file list comes from the modified files that the fixture set.
  EXPECT_EQ(call.prompt,
            "\n# Task\nYou are a linting assistant with access to filesystem tools. Your task "
            "is\nto run the project's linter and fix only the issues that remain after\n"
            "attempting the standard fixer (if available).\n\nRun the command(s) below or "
            "appropriate variations as required using the\n`unrestricted_shell` tool:\n"
            "  - Lint check: `exit 1`\n  - Lint fix: `true`\n\n\n\nThe list below covers the "
            "files that were modified and **only** these files\nneed to be checked. If one or "
            "more files in the list are not relevant to the\nprovided linting command, then "
            "ignore those files. e.g. if the linting command\nprovided is for python files but "
            "a .md file is included in the list, do not\nattempt to lint the .md file.\n"
            "  - a.py\n  - src/b.py\n\n\nFollow this loop strictly a maximum of 3 times or "
            "until the\nlint check reports no errors (for the target files if provided):\n"
            "  1) Run the lint check command.\n  2) If errors are reported and a fix command is "
            "available, run the fix\n     command if available.\n  3) Re-run the lint check to "
            "verify if issues remain.\n  4) If issues persist, use the available tools to make "
            "precise edits to\n     resolve them:\n       - `view_file` to inspect.\n       - "
            "`patch_file` and `pattern_substitute` to apply fixes.\n  5) Repeat steps 1-4 until "
            "the lint check succeeds or a maximum of\n     3 times.\n\nThe `unrestricted_shell` "
            "tool might require user permission to run a command which\ncould be denied. If the "
            "user provides instructions/reasons with regards\nto why permission was denied, you "
            "**must** adhere to these instructions.\n**Do not** attempt to repeat a command "
            "that has been blocked or denied.\n\n# Output\n  - If all linting errors are fixed, "
            "respond with the single word \"SUCCESS\".\n  - If after 3 attempts, linting errors "
            "still remain, respond\n    with a single string holding a comma separated list of "
            "the relative\n    filepaths of the files that failed the linting checks.\n");
  EXPECT_THAT(log_.lines(), ::testing::Contains("INFO ==LINT_STEP=="));
}

// Without a fixer the "Lint fix" line disappears, and without files so does the paragraph that
// introduces them. The blank lines around the missing parts stay, hence the five line breaks in a
// row.
TEST_F(LintStep, PromptWithoutFixerOrFiles) {
  const std::string prompt = build_lint_prompt("make lint", "", {});
  EXPECT_THAT(prompt, ::testing::HasSubstr("  - Lint check: `make lint`\n\n\n\n\n"
                                           "Follow this loop strictly a maximum of 3 times"));
}

// A reply that lists the project's files is shown as the list; any other reply as its text,
// never split at its commas into file names.
TEST_F(LintStep, TheCheckRunAfterTheAgentDecidesAndTheAnswerNamesTheFiles) {
  // Takes the place of kStillFails when the reply is a list of files; the two are not printed
  // together.
  const Printed header{"\nThe following files still have linting errors:", "red", {}};
  // A reply that is no file list appears as a white line of its own after kStillFails.
  const auto text = [](const std::string& said) { return Printed{said, "white", {}}; };
  // The bare word SUCCESS is matched against the untouched reply: " SUCCESS" with a leading blank
  // does not match and is shown, trimmed, as text. In a list the pieces keep their blanks, so
  // "a.py, b.py" puts three spaces before b.py and "a.py,b.py" two. Colour codes are removed
  // first. One missing or outside path turns the whole reply into text.
  const struct {
    std::string reply;
    std::vector<Printed> printed;
  } cases[] = {
      {"SUCCESS", {kStillFails}},
      {" SUCCESS", {kStillFails, text("SUCCESS")}},
      {"SUCCESS.", {kStillFails, text("SUCCESS.")}},
      {"a.py, b.py", {header, {"  a.py\n   b.py", "default", {}}}},
      {"\x1b[31ma.py\x1b[0m,b.py", {header, {"  a.py\n  b.py", "default", {}}}},
      {"a.py, missing.py", {kStillFails, text("a.py, missing.py")}},
      {"a.py, ../outside.py", {kStillFails, text("a.py, ../outside.py")}},
      {"I fixed a.py, but b.py still has E501 errors.",
       {kStillFails, text("I fixed a.py, but b.py still has E501 errors.")}},
  };
  // The check fails without output, so no "end of the output" line joins the expected ones.
  configure_lint("exit 1", "");
  for (const auto& c : cases) {
    start_case();
    // Both files must exist in the project, or a reply that names them would be shown as plain
    // text.
    write_file(root() / "a.py", "x = 1\n");
    write_file(root() / "b.py", "y = 2\n");
    // This file exists but lies outside the project, and the reply that names it must still not
    // count as a list.
    write_file(dir_.path() / "outside.py", "z = 3\n");
    ScriptedProviders providers([&](const ProviderCallRecord&) { return answer(c.reply); });
    // Even the answer SUCCESS gives kFailed here, because the outcome comes from the check that
    // runs after the agent.
    EXPECT_EQ(run(lint_step()), CheckOutcome::kFailed) << c.reply;
    EXPECT_EQ(app_.printed, c.printed) << c.reply;
  }
  // A check that passes after the agent passes whatever the agent answered.
  start_case();
  // The first check creates `seen` and exits 1; the one after the agent finds it and passes. The
  // agent's reply names a.py as still failing, yet neither that reply nor a failure line is
  // printed.
  configure_lint("test -f seen || { touch seen; exit 1; }", "");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("a.py"); });
  EXPECT_EQ(run(lint_step()), CheckOutcome::kPassed);
  EXPECT_EQ(app_.printed, std::vector<Printed>{kPassed});
}

// The output shown to the user is cut to its last 20 lines and loses its colour codes.
TEST_F(LintStep, AFailingCheckShowsTheEndOfItsOutput) {
  // Counts i from 1 to 30 and prints E1 to E30, each with a colour code before "bad". Keeping the
  // last 20 leaves E11 to E30.
  configure_lint("i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"E$i \x1b[31mbad\"; done; exit 1",
                 "");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("a.py"); });
  EXPECT_EQ(run(lint_step()), CheckOutcome::kFailed);
  ASSERT_FALSE(app_.printed.empty());
  // The output comes last, after the lines about the failure and the agent's reply, so that it
  // stands nearest to the user's prompt.
  const Printed& tail = app_.printed.back();
  EXPECT_EQ(tail.style, "white");
  EXPECT_THAT(tail.text, ::testing::StartsWith("\nThe end of the output of `"));
  EXPECT_THAT(tail.text, ::testing::EndsWith("\n  E29 bad\n  E30 bad"));
  // These two checks fix the cut exactly: E11 is the first line kept and E10 the last one dropped.
  EXPECT_THAT(tail.text, ::testing::HasSubstr("\n  E11 bad\n"));
  EXPECT_THAT(tail.text, ::testing::Not(::testing::HasSubstr("E10 bad")));
}

// A missing program differs from a failing one: the step ends with kCommandNotFound and asks no
// model. This holds for the fixer as well, although a fixer that starts and then exits nonzero is
// ignored.
TEST_F(LintStep, ACommandTheShellCannotFindIsASettingsProblemWithoutTheAgent) {
  // The second case needs a check that exits 1, since the fixer is tried only after a failed
  // check.
  const struct {
    const char* what;
    std::string check;
    std::string fix;
    std::string first_line;
  } cases[] = {
      {"the check", "vilmep-no-such-linter --check .", "",
       "\nThe lint command was not found: `vilmep-no-such-linter --check .`. Change it with "
       "/linting."},
      {"the fixer", "exit 1", "vilmep-no-such-fixer .",
       "\nThe lint fix command was not found: `vilmep-no-such-fixer .`. Change it with "
       "/linting."},
  };
  for (const auto& c : cases) {
    start_case();
    configure_lint(c.check, c.fix);
    ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
    EXPECT_EQ(run(lint_step()), CheckOutcome::kCommandNotFound) << c.what;
    EXPECT_TRUE(providers.calls().empty()) << c.what;
    // One line names the command and the setting to change, the other shows what the shell
    // printed.
    ASSERT_EQ(app_.printed.size(), 2u) << c.what;
    EXPECT_EQ(app_.printed[0], (Printed{c.first_line, "red", {}})) << c.what;
    // Just the common part of the message is matched, because shells word the rest differently.
    EXPECT_THAT(app_.printed[1].text, ::testing::HasSubstr("not found")) << c.what;
  }
}

// A check that fails with no fixer takes the step straight to its model request. When that request
// fails, work.txt must be back at its checkpointed text; the test-command finder, run through the
// same helper, leaves the later edit in place.
TEST_F(LintStep, ModelFailuresPropagateAndRevertTheStepsCheckpoint) {
  configure_lint("exit 1", "");
  issue().modified_files.set({"work.txt"});
  EXPECT_EQ(work_file_after_failed_requests([] { return lint_step(); }), "checkpointed\n");
}

// Runs the agent's tool loop for real: the scripted replies ask for a patch, then for a shell
// command, then finish, and the tools act on the project's files.
TEST_F(LintStep, TheAgentRepairsThroughItsToolsInTheRealLoop) {
  using namespace test_support::model_replies;
  // Turns grep's status round: exit 1 while style.txt contains "bad", exit 0 once it does not.
  const std::string check = "grep -q bad style.txt && exit 1 || exit 0";
  configure_lint(check, "");
  write_file(root() / "style.txt", "bad\n");
  issue().modified_files.set({"style.txt"});
  // The family has to match the scripts below, which are queued for the `openai_relay` endpoint.
  issue().llm_family = LlmFamily::OPENAI;
  const json::Json edit = {{"filepath", "style.txt"}, {"old_string", "bad"}, {"new_string", "ok"}};
  // Uses the same text as the configured check, so the shell call tests whether the command policy
  // lets that check through.
  const json::Json verify = {{"command", check}, {"reason", "Verify the fix"}};
  // First reply: patch style.txt from "bad" to "ok". The replies are used up in the order in which
  // they are queued.
  standin().script(
      "openai_relay",
      relay_reply(responses_payload(
          "r1", {responses_function_call("c1", "patch_file", edit.dump())}, billing(10, 2, 0.0))));
  // Second reply: run the check through the agent's shell.
  standin().script("openai_relay",
                   relay_reply(responses_payload(
                       "r2", {responses_function_call("c2", "unrestricted_shell", verify.dump())},
                       billing(10, 2, 0.0))));
  // Third reply: no more tool calls, just the final answer, which ends the loop.
  standin().script("openai_relay", relay_reply(responses_payload(
                                       "r3", {responses_message("SUCCESS")}, billing(10, 2, 0.0))));
  run(lint_step());
  EXPECT_EQ(read_file(root() / "style.txt"), "ok\n");
  EXPECT_EQ(app_.printed, std::vector<Printed>{kPassed});
  const auto requests = standin().requests_for("openai_relay");
  // One request for each scripted reply; the third carries the output of the shell call.
  ASSERT_EQ(requests.size(), 3u);
  // The configured check passes the command policy: it ran without asking, and passed.
  const json::Json shell_output = requests[2].json().at("call_params").at("input").at(0);
  EXPECT_EQ(shell_output.at("call_id"), "c2");
  // The tool's output is JSON stored as a string inside the request's JSON, so it needs a second
  // parse.
  EXPECT_EQ(json::parse(shell_output.at("output").get<std::string>()).at("returncode"), 0);
  // No choice was requested from the user during the whole run.
  for (const Call& call : app_.calls)
    EXPECT_NE(call.op, "get_choice");
}

// A fix that rewrites a file holding the user's uncommitted edit keeps a copy of the user's
// bytes in the step's checkpoint first; every file it changed is named and checked by the agent.
TEST_F(LintStep, TheFixKeepsACopyOfWhatItRewritesAndTheAgentChecksItsFiles) {
  // A real repository with a base commit, so that both later edits are uncommitted changes against
  // a known state.
  GitSandbox git;
  git.init(root());
  write_file(root() / "a.py", "a = 1\n");
  write_file(root() / "u.py", "u = 1\n");
  git.run(root(), {"add", "-A"});
  git.run(root(), {"commit", "-q", "-m", "base"});
  write_file(root() / "a.py", "a = 2  \n");                // the goal's change
  write_file(root() / "u.py", "u = 1  # the user's  \n");  // the user's, not committed
  // u.py is left out on purpose: it is the user's file, and the step learns of it only because the
  // fix changes it.
  issue().modified_files.set({"a.py"});
  issue().before_applying_report = keep_before_report;
  // Cut before the step runs; the id names the folder in which the copy of u.py must turn up.
  const std::string id = create_new_checkpoint({});
  // The fix strips trailing blanks from both files, and the check always fails, so the step goes
  // on to the agent after the fix.
  configure_lint("exit 1", "sed -i 's/ *$//' a.py u.py");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("SUCCESS"); });
  EXPECT_EQ(run(lint_step()), CheckOutcome::kFailed);

  // The fix did take effect on the user's file: the two blanks at the end of the line are gone.
  EXPECT_EQ(read_file(root() / "u.py"), "u = 1  # the user's\n");
  const std::filesystem::path copy = root() / ".vilmep/checkpoints" / id / "files/u.py";
  ASSERT_TRUE(std::filesystem::exists(copy));
  // The copy still has those two blanks, so it was taken before the fix wrote the file.
  EXPECT_EQ(read_file(copy), "u = 1  # the user's  \n");
  EXPECT_THAT(app_.printed,
              ::testing::Contains(Printed{
                  "\nThe lint fix changed these files:\n  - a.py\n  - u.py", "yellow", {}}));
  ASSERT_EQ(providers.calls().size(), 1u);
  // The list now holds u.py too, although the goal's modified files named a.py alone.
  EXPECT_THAT(providers.calls()[0].prompt, ::testing::HasSubstr("  - a.py\n  - u.py\n\n"));
}

// Stopping the shell that runs the check is not enough: a process it started in the background
// must die as well.
TEST_F(LintStep, CancellingTheStepKillsTheWholeCheck) {
  const std::string pid_file = (dir_.path() / "grandchild.pid").string();
  // The inner shell writes its own id and then becomes `sleep` through exec, so the id in the file
  // stays that of the sleeping process. The single quotes leave `$$` to the inner shell, and
  // `wait` keeps the outer one alive until the cancel.
  configure_lint("sh -c 'echo $$ > \"" + pid_file + "\"; exec sleep 100' & wait", "");
  // The id as this host sees it, found while the process runs.
  pid_t grandchild = -1;
  // Polled until it returns true, which is when the step gets cancelled. Redirection creates the
  // file before echo fills it, so an empty file counts as not started. The written id may come
  // from a separate process namespace and is therefore translated to the host's.
  const auto started = [&] {
    const std::string written = read_or_empty(pid_file);
    if (!written.empty()) grandchild = test_support::host_pid(std::stoi(written), root());
    return !written.empty();
  };
  EXPECT_TRUE(run(cancel_once(lint_step(), started)));
  // Twenty seconds is far below the 100 of the sleep, so the process cannot pass by simply
  // finishing.
  EXPECT_TRUE(test_support::dies_within(grandchild, std::chrono::seconds(20)));
  // A cancelled step reports neither success nor failure.
  EXPECT_TRUE(app_.printed.empty());
}

// The section is a string where an object is expected. The step throws instead of treating linting
// as disabled.
TEST_F(LintStep, AMalformedSectionIsAnError) {
  configure("linting", "ruff");
  EXPECT_THROW(run(lint_step()), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::testing
