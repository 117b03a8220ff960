// The lint step of a goal: the project's configured lint check, its fixer, and a tool-using agent
// for the errors that remain in the files the goal changed.
//
//   CheckOutcome linted = co_await lint_step(changed);   // after the code step, in a checkpoint
//
// Order: check; on failure the fix command (when configured) and a re-check; while the check
// still fails, an agent (view_file, patch_file, pattern_substitute, unrestricted_shell) whose
// final answer lists the files that still fail (anything but "SUCCESS"); then the check runs
// again and its exit status decides: `kFailed` shows the agent's list when it names the
// project's files (else its answer as text) and the end of the check's output. A check or fix
// command the shell cannot find (status 127) is a settings problem (`kCommandNotFound`), said
// so with no agent; so is a check or fix that was refused or failed for what the confinement
// withholds (confinement_end in step_support.hpp). The commands run as configured, without file
// arguments. The changed files are those the goal's file tools changed and `also_changed` (what
// else the goal changed in the work tree, e.g. through a formatter); nothing runs when there are
// none (`kSkipped`). Every outcome is one console line (or a header and the listed files, and the
// end of the check's output); errors of the configuration, the shell runner and the model request
// propagate, and a failed model attempt reverts the running goal step's checkpoint. Loop thread
// only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/steps/step_support.hpp"

namespace vilmep {

inline constexpr std::string_view LINTING_PASS_MSG = "\nLinting checks have passed!";

aio::Awaitable<CheckResult> lint_step(std::vector<std::string> also_changed = {});

// The agent's prompt for the check and fix commands (an empty fix command means no fixer) and
// the changed files, in list order.
std::string build_lint_prompt(std::string_view check_cmd, std::string_view fix_cmd,
                              const std::vector<std::string>& modified_files);

}  // namespace vilmep
