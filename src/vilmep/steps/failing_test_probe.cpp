/*
 * Runs the test command once and sorts the outcome by a chain of early returns, so that a model
 * request is made only for a run whose tests really ran and failed. The shell result travels in
 * the returned TestRun through every branch but two: an empty command and a failed run give no
 * value. When the model is asked, the result goes into the prompt as JSON, and the answer is read
 * back into the list of failing files.
 */
#include "vilmep/steps/failing_test_probe.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/delta_list.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/step_support.hpp"

namespace vilmep {

namespace {

// Opens both the log line and the exception text; the message of the cause follows it.
constexpr std::string_view kModelStepFailure = "LLM call failed while extracting failing tests: ";

logging::Logger& failing_test_probe_log() {
  return logging::get_logger();
}

// An answer without "test_files" reads as no failing files. An entry that lacks one of its two
// fields throws instead of being skipped, and failing_test_probe reports that as a failure of the
// model step.
std::vector<FailedTestFile> read_answer(const json::Json& results) {
  const json::Json& answer = ai::first_answer(results);
  std::vector<FailedTestFile> files;
  const auto listed = answer.find("test_files");
  if (listed == answer.end()) return files;
  for (const json::Json& item : *listed) {
    files.push_back(
        {item.at("filepath").get<std::string>(), item.at("why_failed").get<std::string>()});
  }
  return files;
}

// Takes the command and the result by value, so the coroutine holds its own copies while the
// request runs.
aio::Awaitable<std::vector<FailedTestFile>> ask_model(std::string testing_cmd, ShellResult result,
                                                      bool filter) {
  std::vector<LlmModel> models = goal_step_models(LlmPurpose::FAILING_TESTS);
  std::string prompt = build_failing_tests_prompt(testing_cmd, result, filter);
  ai::ModelParams params;
  params.response_format = reply_schemas::FailedTestFilesList();
  const json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params));
  co_return read_answer(results);
}

}  // namespace

// Only the filtering branch reads the goal record, so a goal must be present in the workflow state
// when the filter is on; with it off, the text is fixed.
std::string build_filter_section(bool filter) {
  if (!filter) {
    return "No filtering required, return the complete list of all test files with failing "
           "tests. Do not include test files where all the tests in the file pass.";
  }
  const Issue& issue = *get_workflow_state().issue;
  // An empty delta list is put into words, so the Modified Files heading is never left bare.
  const std::string modified =
      issue.deltas.empty() ? "No files were modified." : collate_deltas(issue.deltas);
  const std::string goal = issue.current_goal_text();
  return "\nFilter the list of test files based on the following logic:\n\n  - If the stated "
         "goal below doesn't mention anything about which tests\n    should be run or fixed, "
         "then only include test files with tests that\n    cover the modified files listed "
         "below.\n\n  - If the stated goal mentions which tests or test files should be\n    "
         "considered, then use the instructions in the goal to filter the list\n    "
         "accordingly.\n\n  - If test files are in the modified files list, then always include\n "
         "   these test files in the list.\n\n  - Never include test files if all the tests in "
         "the file pass.\n\n## Modified Files\n" +
         modified + "\n\n## Goal\n" + goal + "\n";
}

// The closing request for an empty `test_files` array gives the model a way to say that nothing
// matched; read_answer turns it into an empty list.
std::string build_failing_tests_prompt(std::string_view testing_cmd, const ShellResult& result,
                                       bool filter) {
  return "\n# Task\nExtract the list of failing test files from the provided test output below; "
         "a\nfailing test file is any file that contains a test that fails. This list\nshould be "
         "filtered as per the filtering instructions provided below.\n\nFor each filtered "
         "failing test file, construct a bulleted list in markdown\nof which tests in the file "
         "failed together with a short explanation of\nwhy it failed.\n\nExecuted Test Command: "
         "`" +
         std::string(testing_cmd) + "`\n\n# Test Output\n```json\n" +
         json::dumps_pretty(result.to_json()) + "\n```\n\n# Filtering Instructions\n" +
         build_filter_section(filter) +
         "\n\n# Task Completion\nTo complete your task, you *must* call the `submit_result` tool "
         "and return\nits output as your final response.\n\nIf there are no failing tests or you "
         "are unable to identify any that meet the\nconditions that may have been mentioned "
         "above, set `test_files` to an empty array.\n";
}

aio::Awaitable<std::optional<TestRun>> failing_test_probe(std::string testing_cmd,
                                                          FailingTestProbeOptions options) {
  // No command gives the same empty result as a run that failed, so the caller cannot tell the two
  // apart from the return value.
  if (testing_cmd.empty()) co_return std::nullopt;
  failing_test_probe_log().info("Running test command for failing-test extraction: {}",
                                testing_cmd);
  TestRun run;
  run.result = co_await run_shell_command(testing_cmd, {.configured = true});
  // Tested before has_run_error, so a refused run goes back to the caller with its reason in the
  // result instead of as no value.
  if (run.result.refused) {
    failing_test_probe_log().warning("The tests were not run: {}", run.result.error.value_or(""));
    co_return run;
  }
  if (has_run_error(run.result)) {
    failing_test_probe_log().warning("Failed to run tests");
    co_return std::nullopt;
  }
  // The exit status alone decides a pass. As this comes before the check of `withheld`, a run that
  // ended with 0 counts as passed even if that field is set.
  if (run.result.returncode == 0) {
    failing_test_probe_log().info("No failing tests");
    co_return run;
  }
  if (run.result.withheld) {
    failing_test_probe_log().warning("The tests failed confined: {}", *run.result.withheld);
    co_return run;
  }
  // Such output holds no test results, so the run is returned with an empty list and the caller
  // has to look at the status.
  if (is_command_not_found(run.result)) {
    failing_test_probe_log().warning("The test command was not found: {}", testing_cmd);
    co_return run;
  }
  try {
    // The command can be moved because nothing below uses it, but the result is copied: it is
    // still needed in the returned run.
    run.failing = co_await ask_model(std::move(testing_cmd), run.result, options.filter);
  } catch (const std::exception& e) {
    // Must stay first in the handler: a cancellation would otherwise be logged as a model failure
    // and wrapped in a runtime_error, and callers could no longer recognise it.
    aio::rethrow_if_cancelled();
    const std::string message = std::string(kModelStepFailure) + e.what();
    failing_test_probe_log().exception("{}", message);
    // Called inside the handler, so the exception being handled is attached as the nested cause.
    std::throw_with_nested(std::runtime_error(message));
  }
  failing_test_probe_log().info("Found {} relevant failing tests.", run.failing.size());
  co_return run;
}

}  // namespace vilmep
