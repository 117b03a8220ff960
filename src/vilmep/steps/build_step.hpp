// The build step of a goal: the project's configured build command, and a tool-using agent that
// repairs a failed build.
//
//   co_await build_step();   // after the code step, under a checkpoint of its own
//
// The command runs once. A failed build goes to an agent (list_folder, view_file, patch_file,
// pattern_substitute, unrestricted_shell, fetch_url, search_online) whose prompt holds the
// command, the whole shell result as JSON and the project's folder tree; its final answer
// "SUCCESS" means the build now succeeds, anything else is the reason it still fails. An empty
// command is refused as not set instead of being run. Every outcome is one console line (a failed
// repair adds the agent's reason); errors of the configuration, the shell runner, the tree and the
// model request propagate, and a failed model attempt reverts the running goal step's checkpoint.
// Loop thread only.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/shell_runs.hpp"

namespace vilmep {

inline constexpr int MAX_ATTEMPTS = 5;

aio::Awaitable<void> build_step();

// The agent's prompt for the build command and the shell result of the failed build.
aio::Awaitable<std::string> build_build_prompt(std::string build_cmd, ShellResult result);

}  // namespace vilmep
