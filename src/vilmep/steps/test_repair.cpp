#include "vilmep/steps/test_repair.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "base/aio/thread.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/shell_allow_lists.hpp"
#include "vilmep/ai/tools/unrestricted_shell.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/delta_list.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/repair_answers.hpp"

namespace vilmep {
namespace {

logging::Logger& test_repair_log() {
  return logging::get_logger();
}

const std::vector<std::string> kTestRepairTools = {
    "list_folder", "fetch_file_digests", "view_file",          "patch_file", "save_file",
    "remove_file", "pattern_substitute", "unrestricted_shell", "fetch_url",  "search_online"};

constexpr int kMaxIterations = 3;

constexpr std::string_view kTestsPassed = "\nRelated tests have passed!";

// The reason the approval prompt shows for the step's own run of the agent's test command.
constexpr std::string_view kCheckReason = "Run the tests of a repaired test file to verify them.";

constexpr std::string_view kToolGuide =
    "\n\n# Available Tools\n"
    "  - `list_folder`: To list the contents of a directory.\n"
    "  - `fetch_file_digests`: To get summaries of files.\n"
    "  - `view_file`: To read the contents of a file.\n"
    "  - `patch_file`: To perform a precise find-and-replace on a file's content.\n"
    "  - `pattern_substitute`: To perform a regex based find-and-replace.\n"
    "  - `save_file`: To create a new file or completely overwrite an existing one.\n"
    "  - `remove_file`: To delete a file.\n"
    "  - `unrestricted_shell`: To execute shell commands.\n"
    "  - `fetch_url`: To retrieve a web page.\n"
    "  - `search_online`: To perform web searches.\n"
    "\n"
    "Always use `fetch_file_digests` to study a file's summary before attempting\n"
    "to read a file's contents using `view_file` or a shell command.\n"
    "\n"
    "The `unrestricted_shell` tool might require user permission to run a command which\n"
    "could be denied. If the user provides instructions/reasons with regards\n"
    "to why permission was denied, you **must** adhere to these instructions.\n"
    "**Do not** attempt to repeat a command that has been blocked or denied.\n"
    "\n"
    "##MCP Tool Use\n"
    "You may require the use of an MCP tool to perform the task.\n"
    "Search available MCP capability with `mcp_tool_lookup`. Its result is\n"
    "a JSON array of registry-verified metadata entries, not schemas. Use each\n"
    "entry's exact `server_name` and `tool_name` with `bind_mcp_tool`\n"
    "to inspect its full schema; search metadata is descriptive, not a\n"
    "callable schema. Loading only makes the tool available; invoke it\n"
    "in a subsequent tool call. Non-read-only tool invocations are subject\n"
    "to user approval and may be denied. Never guess or alter identifiers.\n"
    "\n"
    "##MCP Resource Lookup\n"
    "Use MCP resource lookup when the task depends on relevant reference material\n"
    "available through MCP that is not already answered by the codebase or context.\n"
    "First call `mcp_resource_lookup`, select only a relevant result, then call\n"
    "`open_mcp_resource` with that result's exact `server_name` as the reader's\n"
    "`server` argument and its exact `uri`. Never guess or alter identifiers.\n"
    "Resource searching and reading are read-only operations.\n";

std::string test_path(const json::Json& test_file) {
  return test_file.value("filepath", std::string());
}

void print_verdict(const json::Json& test_file, std::string_view verdict, std::string_view style,
                   std::string_view log_prefix) {
  const std::string path = test_path(test_file);
  cout(StyledText{{"  " + text::strip_control_sequences(path) + ": ", "white"},
                  {std::string(verdict), std::string(style)}});
  test_repair_log().info("{}{}", log_prefix, path);
}

void print_passed(const json::Json& test_file) {
  print_verdict(test_file, "PASSED", "green", "Fixed test: ");
}

void print_deleted(const json::Json& test_file) {
  print_verdict(test_file, "DELETED", "yellow", "Deleted test: ");
}

void print_failed(const json::Json& test_file) {
  print_verdict(test_file, "FAILED (unable to fix)", "red", "Unable to fix test: ");
}

// Whether nothing is left at the test file's path (not even a link).
bool is_gone(const json::Json& test_file) {
  std::error_code ignored;  // set for a missing file too
  const std::filesystem::file_status status = std::filesystem::symlink_status(
      get_project_state().project_root / test_path(test_file), ignored);
  return status.type() == std::filesystem::file_type::not_found;
}

// Prints the verdict of a pass whose answer settles the file: deleted (and gone), or a passing
// check of a command. False when the file is still there, the answer is no command or the check
// failed.
aio::Awaitable<bool> settle_pass(json::Json test_file, std::string answer) {
  const std::string shown = json::py_repr(test_file);
  if (answer.find("DELETED") != std::string::npos) {
    if (!is_gone(test_file)) {
      test_repair_log().warning("{}: answered DELETED, but the file is still there", shown);
      co_return false;
    }
    print_deleted(test_file);
    test_repair_log().info("{}: DELETED", shown);
    co_return true;
  }
  if (!reads_as_command(answer, get_project_state().project_root)) {
    test_repair_log().warning("{}: the answer is not a command to run", shown);
    co_return false;
  }
  const bool passed = co_await check_test_file(std::move(answer));
  if (!passed) co_return false;
  print_passed(test_file);
  test_repair_log().info("{}: PASSED", shown);
  co_return true;
}

// Repairs one file and prints its verdict.
aio::Awaitable<void> repair_test_file(json::Json test_file, std::string testing_cmd) {
  const std::string shown = json::py_repr(test_file);
  test_repair_log().info("Fixing test: {}", test_path(test_file));
  try {
    auto cut_checkpoint = [] { create_new_checkpoint(); };
    co_await aio::to_thread(cut_checkpoint);
  } catch (const std::exception& e) {
    test_repair_log().exception("Error creating a checkpoint before running tests in {}: {}", shown,
                                e.what());
  }

  try {
    const std::string answer = co_await fix_test_file(test_file, testing_cmd);
    const bool settled = co_await settle_pass(test_file, answer);
    if (settled) co_return;
  } catch (const std::exception&) {
    test_repair_log().exception("First pass at fixing test file {} failed.", shown);
  }

  try {
    const std::string answer = co_await fix_test_file(test_file, testing_cmd, ThinkingLevel::MORE);
    const bool settled = co_await settle_pass(test_file, answer);
    if (settled) co_return;
    print_failed(test_file);
    test_repair_log().info("{}: FAILED", shown);
  } catch (const std::exception& e) {
    test_repair_log().exception("{}: FAILED\n{}", shown, e.what());
    print_failed(test_file);
  }
}

}  // namespace

std::string build_test_repair_prompt(const std::string& failing_test_file,
                                     const std::string& testing_cmd,
                                     const std::string& why_failed) {
  const std::string command_section =
      "\nExecute the test command below or a modified version of it using "
      "the\n`unrestricted_shell` "
      "tool to run the tests in the provided file and receive its\noutput.\n\nTest command: `" +
      testing_cmd + "`\n";
  const Issue& issue = *get_workflow_state().issue;
  const std::string& goal = issue.current_goal_text();
  const std::string modified_files = "\n# Modified Files\n" + collate_deltas(issue.deltas) + "\n";
  const std::string iterations = std::to_string(kMaxIterations);

  std::string prompt =
      "\n# Task\nYou are a coding and testing assistant with access to filesystem tools.\nYour "
      "task is to ensure the tests in the following file pass:\n\n";
  prompt += failing_test_file;
  if (!text::strip(why_failed).empty()) {
    prompt += "\n\nThe test run showed which of its tests fail and why:\n\n";
    prompt += text::strip(why_failed);
  }
  prompt +=
      "\n\n**Only** focus on the tests in the above stated test file,\n**do not** concern "
      "yourself with any other failing tests.\n\n";
  prompt += command_section;
  prompt +=
      "\n\n==VIL==TEST_REPAIR_INSTRUCTIONS==MEP==\n\nIterate over the following steps strictly a "
      "maximum of ";
  prompt += iterations;
  prompt +=
      " times:\n\n  1) Run the tests in the identified test file using the `unrestricted_shell` "
      "tool.\n\n  2) Inspect the output and determine what needs to be done\n     to fix the tests "
      "using the guidelines provided above.\n\n  3) Use the available tools to make precise edits "
      "to the test file or\n     underlying source code as required to ensure the test passes.\n\n"
      "  4) Re-run the tests in the provided test file to verify if all tests pass.\n\n  5) Repeat "
      "steps 1-4 a maximum of ";
  prompt += iterations;
  prompt +=
      " times or until all the tests pass.\n\n## Output\n  - If the test file exists, you **must** "
      "return the test command that was\n    used to run the tests in ";
  prompt += failing_test_file;
  prompt +=
      ". **Only** return the command,\n    **do not** include any prose, explanations, code fences "
      "or other\n    decorations. Assume your response will be passed directly to the shell\n    "
      "for execution.\n\n  - If the test file was deleted, you **must** respond with the\n    "
      "single word \"DELETED\"; **do not** include any prose, explanations,\n    code fences or "
      "other decorations.\n\n# Goal\n";
  prompt += goal;
  prompt += "\n\n";
  prompt += modified_files;
  prompt += kToolGuide;
  return prompt;
}

aio::Awaitable<std::string> fix_test_file(json::Json test_file, std::string testing_cmd,
                                          std::optional<ThinkingLevel> thinking) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const ThinkingLevel level = thinking.value_or(issue->thinking);
  ai::ModelParams params;
  params.tools = kTestRepairTools;
  std::string prompt = build_test_repair_prompt(test_path(test_file), testing_cmd,
                                                test_file.value("why_failed", std::string()));

  std::optional<ai::FamilyName> family;
  if (issue->llm_family) family = *issue->llm_family;
  std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::TEST_REPAIR, level, family);
  ai::GatewayOptions options;
  options.enable_mcp_bridge = true;
  options.mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
  options.revert_checkpoint = true;
  const json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt),
                                                        std::move(params), std::move(options));
  co_return ai::first_answer(results).get<std::string>();
}

aio::Awaitable<bool> check_test_file(std::string test_file_cmd) {
  const std::string prepared = text::strip(test_file_cmd);
  if (prepared.empty()) {
    test_repair_log().warning("The test command to check is empty.");
    co_return false;
  }
  std::string gated = prepared;
  std::string reason(kCheckReason);
  const ai::tools::ShellApproval approval =
      co_await ai::tools::approve_shell_run(std::move(gated), std::move(reason), /*runs_now=*/true);
  if (approval.refusal) {
    test_repair_log().warning("Test command '{}' was not run: {}", prepared, *approval.refusal);
    co_return false;
  }
  ShellOptions options;
  options.timeout = ai::tools::SHELL_TIMEOUT;
  options.confined = !approval.by_person;
  options.configured = true;  // a check of the tests, run as the test command runs
  const ShellResult result = co_await run_shell_command(std::move(test_file_cmd), options);
  co_return result.returncode == 0;
}

aio::Awaitable<CheckResult> test_repair(std::string base_testing_cmd, FailingTestProbe probe) {
  test_repair_log().info("==TEST_REPAIR==");
  const std::optional<TestRun> probed = co_await probe(base_testing_cmd);
  if (!probed) {
    cout("\nFailed to run tests.", "red");
    co_return CheckOutcome::kFailed;
  }
  if (std::optional<CheckResult> end = confinement_end(probed->result, "The tests", "were"))
    co_return std::move(*end);
  if (is_command_not_found(probed->result)) {
    cout("\nThe test command was not found: `" + text::escape_unprintable(base_testing_cmd) +
             "`. Change it with /testing.",
         "red");
    print_output_tail(probed->result);
    co_return CheckOutcome::kCommandNotFound;
  }
  if (probed->result.returncode == 0) {
    cout(kTestsPassed, "green");
    co_return CheckOutcome::kPassed;
  }
  if (probed->failing.empty()) {
    cout("\nThe tests fail, and no failing test file was found to repair.", "red");
    print_output_tail(probed->result);
    co_return CheckOutcome::kFailed;
  }
  cout("\nThe following files have failing tests:", "yellow");
  for (const FailedTestFile& file : probed->failing) {
    cout("  " + text::strip_control_sequences(file.filepath), "white");
    test_repair_log().info("Failing test file: {}", file.filepath);
  }
  cout("\nFixing tests:", "bold");
  for (const FailedTestFile& file : probed->failing) {
    json::Json test_file{{"filepath", file.filepath}, {"why_failed", file.why_failed}};
    co_await repair_test_file(std::move(test_file), base_testing_cmd);
  }
  // The verdicts rest on the agent's own commands: the configured command decides.
  const ShellResult again = co_await run_shell_command(base_testing_cmd, {.configured = true});
  if (!has_run_error(again) && again.returncode == 0) {
    cout(kTestsPassed, "green");
    co_return CheckOutcome::kPassed;
  }
  if (std::optional<CheckResult> end = confinement_end(again, "The tests", "were"))
    co_return std::move(*end);
  const std::string shown = "`" + text::escape_unprintable(base_testing_cmd) + "`";
  if (has_run_error(again)) {
    cout("\nThe tests still fail: " + shown + " did not run to its end (" +
             text::strip_control_sequences(*again.error) + ").",
         "red");
  } else {
    cout("\nThe tests still fail: " + shown + " exits with status " +
             std::to_string(again.returncode.value_or(-1)) + ".",
         "red");
  }
  print_output_tail(again);
  co_return CheckOutcome::kFailed;
}

}  // namespace vilmep
