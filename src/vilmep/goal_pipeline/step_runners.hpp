// The runners of the test, lint and build steps of a goal, awaited in that order after the code
// is written. Each decides from the project configuration and the goal's directives whether its
// step runs, says in yellow why not, and never ends the goal: the step's errors are logged.
// Tests left failing are reported to the caller, which must not call the goal a success.
//
//   bool passed = co_await run_test_repair();  // #no-test, /testing; discovers a command
//   co_await run_lint_step();                  // always; the lint step checks its own setting
//   co_await run_build_step();                 // #no-build, #build, /building
//
// The lint and build runners first start an empty checkpoint, so that a failed model attempt of
// their step reverts only what that step changed, never the code writer's work. A test command
// found by discovery serves this run only; it is not saved. Cancellation passes through. Loop
// thread only.
#pragma once

#include "base/aio/awaitable.hpp"

namespace vilmep::goal_pipeline {

// False when tests are left failing or could not run (a repair step that stopped with an error
// says so in a red line); true when they pass or testing is skipped.
aio::Awaitable<bool> run_test_repair();
aio::Awaitable<void> run_lint_step();
aio::Awaitable<void> run_build_step();

}  // namespace vilmep::goal_pipeline
