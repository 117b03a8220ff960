// The `restricted_shell` agent tool: runs one shell command line in the project when the shell
// command policy (is_command_blocked) lets it through, and answers the result as JSON text. A
// command that starts git is also refused in a repository that reads settings from a file inside
// its work tree (git_settings_refusal).
//
//   std::string answer = co_await restricted_shell("ls -la src");
//   // {"command": ..., "stdout": ..., "stderr": ..., "returncode": 0, "error": null, ...}
//
// The command is trimmed and checked for POSIX quoting first. The answer is always one JSON
// object indented by two spaces: the runner's result (a non-zero status and a time-out after
// `options.timeout` included), or {"command", "stdout": "", "stderr": <message>,
// "returncode": null, "error": true} for an empty command ("Empty command received."), a refusal
// of the policy (a text beginning "BLOCKED:") or a failure ("Error running the command", the
// error itself goes to the log). It never asks the user and prints nothing. Cancellation passes
// through and kills the command. Loop thread only.
//
// `reach` says what may run: a step that only reads gets the inspection programs (the default,
// and what the registry entry gives unless the request's context allows the runners).
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/tools/shell_tool_steps.hpp"

namespace vilmep::ai::tools {

aio::Awaitable<std::string> restricted_shell(std::string command, ShellToolOptions options = {},
                                             ShellReach reach = ShellReach::kInspect);

// The registry entry: an asynchronous tool named "restricted_shell" with one argument,
// "command" (argument errors throw std::invalid_argument).
Tool restricted_shell_tool();

}  // namespace vilmep::ai::tools
