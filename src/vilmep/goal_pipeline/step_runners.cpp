#include "vilmep/goal_pipeline/step_runners.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goal_pipeline/work_tree_changes.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/build_step.hpp"
#include "vilmep/steps/failing_test_probe.hpp"
#include "vilmep/steps/lint_step.hpp"
#include "vilmep/steps/step_support.hpp"
#include "vilmep/steps/test_command_finder.hpp"
#include "vilmep/steps/test_repair.hpp"

namespace vilmep::goal_pipeline {
namespace {

logging::Logger& step_runners_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

void spinner(std::string_view message) {
  get_state().tui->disable_input(message);
}

// Starts a new, empty checkpoint in a worker thread; a failure is logged as `failure_message`.
aio::Awaitable<void> empty_checkpoint(std::string failure_message) {
  try {
    auto start = [] { create_new_checkpoint(); };
    co_await aio::to_thread(start);
  } catch (...) {
    aio::rethrow_if_cancelled();
    step_runners_log().exception("{}", failure_message);
  }
}

// The test command to run: the configured one, else a discovered one; none after the yellow
// line that says why testing is skipped.
aio::Awaitable<std::optional<std::string>> testing_command() {
  const json::Json testing = project_config_section("testing");
  std::string command = config_command(testing, "command");
  const Issue& issue = get_issue();
  if (issue.no_test) {
    cout("\n#no-test directive detected; skipping testing.", "yellow");
    co_return std::nullopt;
  }
  if (!config_flag(testing, "enabled") && !issue.test) {
    cout("\nTesting not enabled (enable with /testing).", "yellow");
    co_return std::nullopt;
  }
  if (!command.empty()) co_return command;
  cout("\nTesting command not set (set with /testing); will attempt to discover the command.",
       "yellow");
  spinner("Discovering test command");
  const std::optional<std::string> found = co_await test_command_finder();
  if (!found || found->empty()) {
    cout("\nUnable to find a testing command; skipping testing.", "yellow");
    co_return std::nullopt;
  }
  co_return found;
}

// Whether the build runs, after the yellow line that says why not.
bool build_wanted() {
  const json::Json building = project_config_section("building");
  const bool has_command = !config_command(building, "command").empty();
  const Issue& issue = get_issue();
  if (issue.no_build) {
    cout("\n#no-build directive detected; skipping build.", "yellow");
    return false;
  }
  if (issue.build) {
    if (has_command) return true;
    cout(
        "\n#build directive detected but no build command set (set with /building); skipping "
        "build.",
        "yellow");
    return false;
  }
  if (!config_flag(building, "enabled")) {
    cout("\nBuilding not enabled (enable with /building).", "yellow");
    return false;
  }
  if (!has_command) {
    cout("\nBuild command not set (set with /building); skipping build.", "yellow");
    return false;
  }
  return true;
}

// The test step proper: discovery, the test run and its repair. `*ran`: the command an earlier
// run of this goal ran (not discovered again); set to the one this run ran.
aio::Awaitable<CheckResult> test_step(std::optional<std::string>* ran) {
  if (!*ran) *ran = co_await testing_command();
  const std::optional<std::string> command = *ran;
  if (!command) co_return CheckOutcome::kSkipped;
  spinner("Running tests");
  std::string cause;
  try {
    FailingTestProbe probe = [](std::string testing_cmd) {
      return failing_test_probe(std::move(testing_cmd));
    };
    CheckResult outcome = co_await test_repair(*command, probe);
    co_return outcome;
  } catch (...) {
    aio::rethrow_if_cancelled();
    step_runners_log().exception("Test fixer encountered an error");
    cause = aio::error_message(std::current_exception());
  }
  cout("\nThe tests still fail: the test fixer stopped with an error (" + cause + ").", "red");
  co_return CheckOutcome::kFailed;
}

// The files the goal changed in the work tree so far and has not deleted, whatever changed them,
// and the snapshot they were told from; none when linting is off (the project's files are then
// not read).
aio::Awaitable<std::optional<GoalChanges>> changes_to_lint() {
  if (!config_flag(project_config_section("linting"), "enabled")) co_return std::nullopt;
  GoalChanges changes = co_await current_goal_changes();
  std::erase_if(changes.changed,
                [](const WorkTreeChange& change) { return change.kind == ChangeKind::kDeleted; });
  co_return changes;
}

// Whether `path` is Python's compiled form of a source ("x.pyc", "__pycache__/x.cpython-312.pyc"),
// which a check that imports the code writes and no test reads.
bool is_compiled_python(std::string_view path) {
  return path.ends_with(".pyc") || path.ends_with(".pyo") || path.starts_with("__pycache__/") ||
         path.find("/__pycache__/") != std::string_view::npos;
}

// `*changed_files`: whether the project's files differ after the step from before it (a lint fix,
// the agent), Python's compiled files left out; unknown counts as changed.
aio::Awaitable<CheckResult> lint_step_run(bool* changed_files) {
  spinner("Linting code");
  std::string cause;
  try {
    // Before the step's own checkpoint, which must stay empty until its agent writes.
    const std::optional<GoalChanges> before = co_await changes_to_lint();
    std::vector<std::string> changed;
    if (before)
      for (const WorkTreeChange& change : before->changed)
        changed.push_back(change.path);
    co_await empty_checkpoint("Error creating a checkpoint before running linting");
    CheckResult outcome = co_await lint_step(std::move(changed));
    if (before && before->now) {
      const GoalChanges after = co_await current_goal_changes();
      const std::optional<std::vector<WorkTreeChange>> differ =
          after.now ? before->now->changes_until(*after.now) : std::nullopt;
      *changed_files =
          !differ || std::any_of(differ->begin(), differ->end(), [](const WorkTreeChange& change) {
            return !is_compiled_python(change.path);
          });
    }
    co_return outcome;
  } catch (...) {
    aio::rethrow_if_cancelled();
    step_runners_log().exception("Linter encountered an error");
    cause = aio::error_message(std::current_exception());
  }
  cout("\nThe lint step stopped with an error (" + cause + ").", "red");
  co_return CheckOutcome::kFailed;
}

aio::Awaitable<CheckResult> build_step_run() {
  if (!build_wanted()) co_return CheckOutcome::kSkipped;
  spinner("Building project");
  co_await empty_checkpoint("Error creating a checkpoint before building");
  std::string cause;
  try {
    CheckResult outcome = co_await build_step();
    co_return outcome;
  } catch (...) {
    aio::rethrow_if_cancelled();
    step_runners_log().exception("Build encountered an error");
    cause = aio::error_message(std::current_exception());
  }
  cout("\nThe build still fails: the build step stopped with an error (" + cause + ").", "red");
  co_return CheckOutcome::kFailed;
}

}  // namespace

// Each step runs the project's code: its tests (and a test command found for them), its linter,
// its build.
aio::Awaitable<CheckResult> run_test_repair() {
  std::optional<std::string> command;
  aio::Awaitable<CheckResult> step = test_step(&command);
  CheckResult outcome = co_await keeping_settings(std::move(step));
  co_return outcome;
}

aio::Awaitable<CheckResult> run_lint_step() {
  bool changed_files = false;
  aio::Awaitable<CheckResult> step = lint_step_run(&changed_files);
  CheckResult outcome = co_await keeping_settings(std::move(step));
  co_return outcome;
}

aio::Awaitable<TestsAndLint> run_tests_then_lint() {
  std::optional<std::string> command;
  TestsAndLint checks;
  aio::Awaitable<CheckResult> tests = test_step(&command);
  checks.tested = co_await keeping_settings(std::move(tests));
  bool changed_files = false;
  aio::Awaitable<CheckResult> lint = lint_step_run(&changed_files);
  checks.linted = co_await keeping_settings(std::move(lint));
  const bool tests_ran =
      checks.tested == CheckOutcome::kPassed || checks.tested == CheckOutcome::kFailed;
  if (!changed_files || !tests_ran) co_return checks;
  cout("\nThe lint step changed files; the tests run again.", "yellow");
  aio::Awaitable<CheckResult> again = test_step(&command);
  checks.tested = co_await keeping_settings(std::move(again));
  co_return checks;
}

aio::Awaitable<CheckResult> run_build_step() {
  aio::Awaitable<CheckResult> step = build_step_run();
  CheckResult outcome = co_await keeping_settings(std::move(step));
  co_return outcome;
}

}  // namespace vilmep::goal_pipeline
