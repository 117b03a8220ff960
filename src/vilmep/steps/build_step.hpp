// The build step of a goal: the project's configured build command, and a tool-using agent that
// repairs a failed build.
//
//   CheckOutcome built = co_await build_step();   // after the code step, under its own checkpoint
//
// The command runs once. A failed build goes to an agent (list_folder, view_file, patch_file,
// pattern_substitute, unrestricted_shell, fetch_url, search_online) whose prompt holds the
// command, the whole shell result as JSON and the project's folder tree; afterwards the command
// runs again and its exit status, not the agent's answer, decides: a build that still fails is
// `kFailed`, shown with the agent's reason (any answer but "SUCCESS") and the end of the
// command's output. A command the shell cannot find (status 127) is a settings problem: said so,
// with the end of its output, and no agent runs; so is a run that was refused or that failed for
// what the confinement withholds (confinement_end in step_support.hpp). An empty command is refused
// as not set instead of being run. Errors of the configuration, the shell runner, the tree and the
// model request propagate, and a failed model attempt reverts the running goal step's checkpoint.
// Loop thread only.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/steps/step_support.hpp"

namespace vilmep {

inline constexpr int MAX_ATTEMPTS = 5;

aio::Awaitable<CheckResult> build_step();

// The agent's prompt for the build command and the shell result of the failed build.
aio::Awaitable<std::string> build_build_prompt(std::string build_cmd, ShellResult result);

}  // namespace vilmep
