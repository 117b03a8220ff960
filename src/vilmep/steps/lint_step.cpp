#include "vilmep/steps/lint_step.hpp"

#include <optional>
#include <set>
#include <utility>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/repair_answers.hpp"
#include "vilmep/steps/step_support.hpp"
#include "vilmep/write_record/path_lines.hpp"

namespace vilmep {

namespace {

constexpr int kMaxAttempts = 3;

logging::Logger& lint_step_log() {
  return logging::get_logger();
}

// What the agent answered about a check that still fails: a list of the project's files, one
// line per comma-separated piece, untrimmed; "SUCCESS" as nothing; anything else as the text it
// is.
void print_agent_reply(const std::string& reply) {
  const std::optional<std::vector<std::string>> files =
      listed_project_files(reply, get_project_state().project_root);
  if (!files) {
    cout("\nThe lint check still fails.", "red");
    const std::string said = text::strip(text::strip_control_sequences(reply));
    if (reply != "SUCCESS" && !said.empty()) cout(said, "white");
    return;
  }
  cout("\nThe following files still have linting errors:", "red");
  std::string listing;
  for (const std::string& piece : *files) {
    if (!listing.empty()) listing += "\n";
    listing += "  " + piece;
  }
  cout(listing);
}

// What one run of the lint check settles: a pass or a check that cannot run end the step (either
// printed); a plain failure leaves it open.
struct LintCheck {
  std::optional<CheckResult> settled;
  ShellResult result;
};

aio::Awaitable<LintCheck> run_lint_check(std::string check_cmd) {
  LintCheck check;
  check.result = co_await run_shell_command(check_cmd, {.configured = true});
  if (std::optional<CheckResult> end = confinement_end(check.result, "The lint check", "was")) {
    check.settled = std::move(end);
  } else if (is_command_not_found(check.result)) {
    cout("\nThe lint command was not found: `" + text::escape_unprintable(check_cmd) +
             "`. Change it with /linting.",
         "red");
    print_output_tail(check.result);
    check.settled = CheckOutcome::kCommandNotFound;
  } else if (has_run_error(check.result)) {
    cout("\nLinting command failed or timed out.", "red");
    check.settled = CheckOutcome::kFailed;
  } else if (check.result.returncode == 0) {
    cout(LINTING_PASS_MSG, "green");
    check.settled = CheckOutcome::kPassed;
  }
  co_return check;
}

aio::Awaitable<CheckResult> run_agent(std::string check_cmd, std::string fix_cmd,
                                      std::vector<std::string> modified_files) {
  std::vector<LlmModel> models = goal_step_models(LlmPurpose::LINT_STEP);
  ai::ModelParams params;
  params.tools = std::vector<std::string>{"view_file", "patch_file", "pattern_substitute",
                                          "unrestricted_shell"};
  ai::GatewayOptions options;
  options.revert_checkpoint = true;
  std::string prompt = build_lint_prompt(check_cmd, fix_cmd, modified_files);
  const json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params), options);
  const std::string reply = agent_reply_text(results);
  // The agent's word is not the linter's: the check runs again and its status decides.
  const ShellResult check = co_await run_shell_command(check_cmd, {.configured = true});
  if (!has_run_error(check) && check.returncode == 0) {
    cout(LINTING_PASS_MSG, "green");
    co_return CheckOutcome::kPassed;
  }
  if (std::optional<CheckResult> end = confinement_end(check, "The lint check", "was"))
    co_return std::move(*end);
  print_agent_reply(reply);
  print_output_tail(check);
  co_return CheckOutcome::kFailed;
}

}  // namespace

std::string build_lint_prompt(std::string_view check_cmd, std::string_view fix_cmd,
                              const std::vector<std::string>& modified_files) {
  const std::string limit = std::to_string(kMaxAttempts);
  std::string prompt =
      "\n# Task\nYou are a linting assistant with access to filesystem tools. Your task is\nto "
      "run the project's linter and fix only the issues that remain after\nattempting the "
      "standard fixer (if available).\n\nRun the command(s) below or appropriate variations as "
      "required using the\n`unrestricted_shell` tool:\n  - Lint check: `";
  prompt += check_cmd;
  prompt += "`\n";
  prompt +=
      fix_cmd.empty() ? std::string("\n") : "  - Lint fix: `" + std::string(fix_cmd) + "`\n\n";
  prompt += "\n";
  if (modified_files.empty()) {
    prompt += "\n";
  } else {
    prompt +=
        "\nThe list below covers the files that were modified and **only** these files\nneed to "
        "be checked. If one or more files in the list are not relevant to the\nprovided linting "
        "command, then ignore those files. e.g. if the linting command\nprovided is for python "
        "files but a .md file is included in the list, do not\nattempt to lint the .md file.\n";
    for (std::size_t i = 0; i < modified_files.size(); ++i)
      prompt += (i == 0 ? "  - " : "\n  - ") + modified_files[i];
    prompt += "\n\n";
  }
  prompt += "\nFollow this loop strictly a maximum of " + limit +
            " times or until the\nlint check reports no errors (for the target files if "
            "provided):\n  1) Run the lint check command.\n  2) If errors are reported and a fix "
            "command is available, run the fix\n     command if available.\n  3) Re-run the lint "
            "check to verify if issues remain.\n  4) If issues persist, use the available tools "
            "to make precise edits to\n     resolve them:\n       - `view_file` to inspect.\n    "
            "   - `patch_file` and `pattern_substitute` to apply fixes.\n  5) Repeat steps 1-4 "
            "until the lint check succeeds or a maximum of\n     " +
            limit +
            " times.\n\nThe `unrestricted_shell` tool might require user permission to run a "
            "command which\ncould be denied. If the user provides instructions/reasons with "
            "regards\nto why permission was denied, you **must** adhere to these "
            "instructions.\n**Do not** attempt to repeat a command that has been blocked or "
            "denied.\n\n# Output\n  - If all linting errors are fixed, respond with the single "
            "word \"SUCCESS\".\n  - If after " +
            limit +
            " attempts, linting errors still remain, respond\n    with a single string holding a "
            "comma separated list of the relative\n    filepaths of the files that failed the "
            "linting checks.\n";
  return prompt;
}

aio::Awaitable<CheckResult> lint_step(std::vector<std::string> also_changed) {
  lint_step_log().info("==LINT_STEP==");
  const json::Json linting = project_config_section("linting");
  if (!config_flag(linting, "enabled")) {
    cout("\nLinting not enabled (enable with /linting).", "yellow");
    co_return CheckOutcome::kSkipped;
  }
  std::string check_cmd = config_command(linting, "check");
  std::string fix_cmd = config_command(linting, "fix");
  if (check_cmd.empty()) {
    cout("\nLinting command not specified.", "yellow");
    co_return CheckOutcome::kSkipped;
  }
  std::set<std::string> changed = get_workflow_state().issue->modified_files.get();
  changed.insert(also_changed.begin(), also_changed.end());
  std::vector<std::string> modified_files(changed.begin(), changed.end());
  if (modified_files.empty()) co_return CheckOutcome::kSkipped;

  const LintCheck first = co_await run_lint_check(check_cmd);
  if (first.settled) co_return *first.settled;
  if (!fix_cmd.empty()) {
    const ShellResult fixed = co_await run_shell_command(fix_cmd, {.configured = true});
    if (std::optional<CheckResult> end = confinement_end(fixed, "The lint fix", "was"))
      co_return std::move(*end);
    if (is_command_not_found(fixed)) {
      cout("\nThe lint fix command was not found: `" + text::escape_unprintable(fix_cmd) +
               "`. Change it with /linting.",
           "red");
      print_output_tail(fixed);
      co_return CheckOutcome::kCommandNotFound;
    }
    if (!fixed.changed_files.empty()) {
      cout("\nThe lint fix changed these files:" + listed_lines(fixed.changed_files), "yellow");
      // What the fix rewrote is checked with the goal's files.
      changed.insert(fixed.changed_files.begin(), fixed.changed_files.end());
      modified_files.assign(changed.begin(), changed.end());
    }
    if (has_run_error(fixed)) {
      cout("\nLinting fix command failed or timed out.", "red");
      co_return CheckOutcome::kFailed;
    }
    const LintCheck again = co_await run_lint_check(check_cmd);
    if (again.settled) co_return *again.settled;
  }
  co_return co_await run_agent(std::move(check_cmd), std::move(fix_cmd), std::move(modified_files));
}

}  // namespace vilmep
