// The failing-test probe: runs the project's tests once and, when they fail, asks a model which
// test files hold failing tests (narrowed to those that matter for the current goal) and why.
//
//   std::optional<TestRun> run = co_await failing_test_probe("pytest -q");
//   // nullopt: the run itself failed; else the run and the files to repair
//
// The command runs as a configured command (shell_runs.hpp). The model is asked only about a run
// that ended with a status other than 0 and 127 (the shell could not find the program: a
// settings problem no model can mend) and that did not fail for what the confinement withholds;
// a run that was refused (ShellResult::refused) is answered as it is, with no model asked. It sees
// the command, the whole shell result as JSON, the filtering rules with the goal's changed files
// and goal text (unless `filter` is off), and answers through submit_result in the
// FailedTestFilesList format. The probe changes no file and prints nothing; whether the tests
// passed is the run's exit status, never the model's list. Every failure of the model step is
// logged and raised as std::runtime_error "LLM call failed while extracting failing tests:
// <message>" with the cause nested; errors of the shell runner propagate; cancellation passes
// through unchanged. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/confinement/shell_runs.hpp"

namespace vilmep {

// One test file with failing tests: its project-relative path and a Markdown list of its failed
// tests, each with a short reason.
struct FailedTestFile {
  std::string filepath;
  std::string why_failed;
  bool operator==(const FailedTestFile&) const = default;
};

// One run of the test command and the failing test files the model read from its output: none
// when the run passed, was refused, failed confined or its program was not found, and when the
// model named none.
struct TestRun {
  ShellResult result;
  std::vector<FailedTestFile> failing;
};

struct FailingTestProbeOptions {
  // Narrow the list to the tests that matter for the current goal.
  bool filter = true;
};

aio::Awaitable<std::optional<TestRun>> failing_test_probe(std::string testing_cmd,
                                                          FailingTestProbeOptions options = {});

// The model's prompt for the command, the shell result of the failed run and the filter switch.
std::string build_failing_tests_prompt(std::string_view testing_cmd, const ShellResult& result,
                                       bool filter);

// The prompt's filtering instructions: the goal's changed files and goal text when `filter` is
// on, a fixed sentence asking for every failing test file otherwise.
std::string build_filter_section(bool filter);

}  // namespace vilmep
