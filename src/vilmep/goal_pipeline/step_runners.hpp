// The runners of the test, lint and build steps of a goal, awaited in that order after the code
// is written. Each decides from the project configuration and the goal's directives whether its
// step runs, says in yellow why not, and never ends the goal: the step's errors are logged and
// said in a red line. Each reports how its check ended: the caller must not call a goal whose
// tests or build still fail a success, nor one whose lint still fails a plain success.
//
//   CheckResult tested = co_await run_test_repair();  // #no-test, /testing; discovers a command
//   CheckResult linted = co_await run_lint_step();    // always; the step checks its own setting
//   TestsAndLint both = co_await run_tests_then_lint();  // the two above, tests again if linted
//   CheckResult built = co_await run_build_step();    // #no-build, #build, /building
//
// The lint and build runners first start an empty checkpoint, so that a failed model attempt of
// their step reverts only what that step changed, never the code writer's work. A test command
// found by discovery serves this run only; it is not saved. Cancellation passes through. Loop
// thread only.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/steps/step_support.hpp"

namespace vilmep::goal_pipeline {

// `kSkipped` when testing is off; `kFailed` when tests are left failing or could not run (a repair
// step that stopped with an error says so in a red line); `kCommandNotFound` when the shell cannot
// find the test command's program; `kWithheld` and `kNotRun` (with their cause) when the command
// failed confined for what the confinement withholds, or was not run.
aio::Awaitable<CheckResult> run_test_repair();
// A step that stopped with an error is `kFailed`.
aio::Awaitable<CheckResult> run_lint_step();

// The test step, then the lint step; when the lint step changed the project's files (its fix
// command or its agent) after tests that ran, the tests run again with the same command, and
// that run is the tests' verdict: a lint that runs before the tests in the test command no
// longer fails them after the fix mended it.
struct TestsAndLint {
  CheckResult tested;
  CheckResult linted;
};
aio::Awaitable<TestsAndLint> run_tests_then_lint();
aio::Awaitable<CheckResult> run_build_step();

}  // namespace vilmep::goal_pipeline
