/*
 * Runs the project's configured build command and, when it ends with a nonzero status, hands the
 * output to a model with tools to repair the build. The command then runs once more, and that
 * second run decides the outcome, whatever the model replied. Problems that editing would not
 * solve, such as no command set, a command not found or a run error, end the step before a model
 * is asked. The prompt is put together from the failed result and the project's folder tree.
 */
#include "vilmep/steps/build_step.hpp"

#include <utility>
#include <vector>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/steps/step_support.hpp"

namespace vilmep {

// Both parameters are taken by value: a coroutine keeps them in its own frame, so they are still
// there after the co_await on the folder tree.
aio::Awaitable<std::string> build_build_prompt(std::string build_cmd, ShellResult result) {
  const std::string tree = co_await folder_tree_text();
  // The limit exists only as words in the prompt, where it appears three times; nothing here
  // counts the model's attempts.
  const std::string limit = std::to_string(MAX_ATTEMPTS);
  co_return "\n# Task\nYou are a build assistant with access to filesystem tools. Your task is "
            "to\nget the project to build successfully.\n\nIterate over the following steps "
            "strictly a maximum of " +
      limit +
      " times:\n    1) If the build failed, inspect relevant files using `view_file`.\n    2) "
      "Apply precise edits using `patch_file` or `pattern_substitute` where\n       necessary to "
      "fix the build issue. *Do not* modify files using shell\n       commands.\n    3) You may "
      "also have to conduct other operations such as installing\n       libraries/packages to "
      "get the project to build; use `unrestricted_shell`\n       for such tasks.\n    4) Re-run "
      "the build command using `unrestricted_shell` to verify if\n       issues remain.\n    5) "
      "Repeat steps 1-4 until the build succeeds or a maximum of\n       " +
      limit + " times.\n\nBuild command: `" + build_cmd +
      "`\n\nImportant restrictions:\n    - Only modify files necessary to get the build to "
      "succeed.\n\nAvailable tools:\n    - `list_folder`: To list the contents of a directory.\n "
      "   - `view_file`: To read the contents of files.\n    - `patch_file`: To edit a file.\n   "
      " - `pattern_substitute`: To make regex based replacements in a file.\n    - "
      "`unrestricted_shell`: To execute shell commands.\n    - `fetch_url`: To retrieve a web "
      "page.\n    - `search_online`: To perform web searches.\n\nThe `unrestricted_shell` tool "
      "might require user permission to run a command which\ncould be denied. If the user "
      "provides instructions/reasons with regards\nto why permission was denied, you **must** "
      "adhere to these instructions.\n**Do not** attempt to repeat a command that has been "
      "blocked or denied.\n\n# Context\nThe previous build run produced the following "
      "output:\n```json\n" +
      json::dumps_pretty(result.to_json()) + "\n```\n\n# Codebase Folder Structure\n" + tree +
      "\n\n# Output\n    - If the build succeeds, respond with the single word \"SUCCESS\".\n    "
      "- If after " +
      limit +
      " attempts, the build still fails, respond\n      with a short description (<150 chars) of "
      "why the build failed.\n";
}

// The checks run from the most specific cause to the most general, since each one returns and
// later ones rely on it: by the time the model is called, the command is known to have started,
// ended without a run error and returned a nonzero status.
aio::Awaitable<CheckResult> build_step() {
  logging::get_logger().info("==BUILD_STEP==");
  std::string build_cmd = config_command(project_config_section("building"), "command");
  if (build_cmd.empty()) {
    cout("\nBuild command not set (set with /building); skipping build.", "yellow");
    co_return CheckOutcome::kSkipped;
  }
  // build_cmd is copied, not moved, because the messages, the prompt and the second run need it
  // again.
  ShellResult initial = co_await run_shell_command(build_cmd, {.configured = true});
  // A value here is the step's final result and is returned as it is; an empty one lets the step
  // go on.
  if (std::optional<CheckResult> end = confinement_end(initial, "The build", "was"))
    co_return std::move(*end);
  // Tested before the general failure, so that the user is pointed to the setting and no model is
  // set to work on a wrong command.
  if (is_command_not_found(initial)) {
    cout("\nThe build command was not found: `" + text::escape_unprintable(build_cmd) +
             "`. Change it with /building.",
         "red");
    print_output_tail(initial);
    co_return CheckOutcome::kCommandNotFound;
  }
  // A run error gives no usable status, so returncode is read only after this test.
  if (has_run_error(initial)) {
    cout("\nProject build failed or timed out.", "red");
    co_return CheckOutcome::kFailed;
  }
  if (initial.returncode == 0) {
    cout("\nProject build succeeded!", "green");
    co_return CheckOutcome::kPassed;
  }
  std::vector<LlmModel> models = goal_step_models(LlmPurpose::BUILD_STEP);
  // Moves `initial` into the prompt; it must not be read after this line.
  std::string prompt = co_await build_build_prompt(build_cmd, std::move(initial));
  ai::ModelParams params;
  // These names have to agree with the tools the prompt describes: a tool missing here would be
  // promised to the model but not offered.
  params.tools = std::vector<std::string>{"list_folder",        "view_file",          "patch_file",
                                          "pattern_substitute", "unrestricted_shell", "fetch_url",
                                          "search_online"};
  ai::GatewayOptions options;
  options.revert_checkpoint = true;
  const json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params), options);
  // Used only for the message after a failed check, not to judge the build.
  const std::string reply = agent_reply_text(results);
  // The agent's word is not the build's: the command runs again and its status decides.
  const ShellResult check = co_await run_shell_command(build_cmd, {.configured = true});
  // Both conditions are needed, as a status of 0 counts only when the run itself had no error.
  if (!has_run_error(check) && check.returncode == 0) {
    cout("\nBuild succeeded!", "green");
    co_return CheckOutcome::kPassed;
  }
  if (std::optional<CheckResult> end = confinement_end(check, "The build", "was"))
    co_return std::move(*end);
  cout("\nBuild failed.", "red");
  // The prompt asks for the single word "SUCCESS" on a good build. Printed after a failed check it
  // would contradict the outcome, so only another reply, such as the reason asked for, is shown.
  // Control sequences are stripped because the text goes to a terminal.
  if (reply != "SUCCESS") cout(text::strip_control_sequences(reply), "white");
  if (has_run_error(check)) cout("\nProject build failed or timed out.", "red");
  print_output_tail(check);
  co_return CheckOutcome::kFailed;
}

}  // namespace vilmep
