// The failing-test probe: runs the project's tests once and, when they fail, asks a model which
// test files hold failing tests (narrowed to those that matter for the current goal) and why.
//
//   std::optional<std::vector<FailedTestFile>> failing =
//       co_await failing_test_probe("pytest -q");
//   // nullopt: nothing ran or the run itself failed; {}: nothing to repair
//
// The model sees the command, the whole shell result as JSON, the filtering rules with the goal's
// changed files and goal text (unless `filter` is off), and answers through submit_result in the
// FailedTestFilesList format. It changes no file and prints nothing. Every failure of the model
// step is logged and raised as std::runtime_error "LLM call failed while extracting failing
// tests: <message>" with the cause nested; errors of the shell runner propagate; cancellation
// passes through unchanged. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/session/shell_runs.hpp"

namespace vilmep {

// One test file with failing tests: its project-relative path and a Markdown list of its failed
// tests, each with a short reason.
struct FailedTestFile {
  std::string filepath;
  std::string why_failed;
  bool operator==(const FailedTestFile&) const = default;
};

struct FailingTestProbeOptions {
  // Narrow the list to the tests that matter for the current goal.
  bool filter = true;
};

aio::Awaitable<std::optional<std::vector<FailedTestFile>>> failing_test_probe(
    std::string testing_cmd, FailingTestProbeOptions options = {});

// The model's prompt for the command, the shell result of the failed run and the filter switch.
std::string build_failing_tests_prompt(std::string_view testing_cmd, const ShellResult& result,
                                       bool filter);

// The prompt's filtering instructions: the goal's changed files and goal text when `filter` is
// on, a fixed sentence asking for every failing test file otherwise.
std::string build_filter_section(bool filter);

}  // namespace vilmep
