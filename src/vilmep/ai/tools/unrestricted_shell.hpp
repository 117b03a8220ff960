// The `unrestricted_shell` agent tool: runs any shell command line in the project once the goal
// allows it or the user approves it, and answers the result as JSON text.
//
//   std::string answer = co_await unrestricted_shell("rm -rf build", "Clean the build folder");
//
// Before asking, a command runs at once when, in this order: the goal is in yolo mode, the user
// granted the same command (canonicalize_command) for this goal, or the shell command policy lets
// it through and it starts no git in a repository that reads settings from a file inside its
// work tree (git_settings_refusal). Otherwise a full-auto goal is refused with the policy's message
// and an unattended goal (started with --goal) with "Unsafe shell commands are unavailable for
// unattended CLI goals without YOLO authorization.", both without a prompt. The prompt, through the
// terminal application, shows the command and the model's reason (each on one line, every line
// break, control, bidirectional and zero-width character shown as its escape) and offers (Y) yolo
// for the goal, (G) grant this command for the goal, (D) deny, (R) deny with a reason, which the
// user then types and which the answer carries. The run the user approves at the prompt runs
// unconfined, as approved, and the prompt says so, naming the files the goals wrote since a
// question last named what was written (write_record/unlooked_writes.hpp); a later run under a
// (G) grant, and one that yolo or the policy let through, runs confined
// (confinement/confinement.hpp).
//
// Answers are JSON objects in the two shapes of restricted_shell; the command preparation, run
// step and failure guard are the same. Cancellation (the reset key while the prompt is open or
// the command runs) passes through unchanged. Loop thread only.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/tools/shell_tool_steps.hpp"

namespace vilmep::ai::tools {

inline constexpr std::string_view kUnattendedShellRefusal =
    "Unsafe shell commands are unavailable for unattended CLI goals without YOLO authorization.";

aio::Awaitable<std::string> unrestricted_shell(std::string command, std::string reason,
                                               ShellToolOptions options = {});

// The approval of a prepared (trimmed, non-empty) command, as unrestricted_shell decides it: the
// message of the refusal or denial, or none when the command may run; by_person when the user
// approved this run at the prompt (it then runs unconfined), not when a grant for this goal, yolo
// or the policy let it through (it then runs confined). May prompt the user (see above) and
// record a yolo flag or a grant; with `runs_now` the prompt says that the approved command runs
// unconfined. Throws what the terminal application and the policy throw; without a terminal
// application a prompt throws std::runtime_error.
aio::Awaitable<ShellApproval> approve_shell_run(std::string command, std::string reason,
                                                bool runs_now);

// approve_shell_run for a command that is approved now and run later (as a configured command,
// confined): only the refusal, and no word on confinement in the prompt.
aio::Awaitable<std::optional<std::string>> approve_shell_command(std::string command,
                                                                 std::string reason);

// The registry entry: an asynchronous tool named "unrestricted_shell" with the arguments
// "command" and "reason" (argument errors throw std::invalid_argument).
Tool unrestricted_shell_tool();

}  // namespace vilmep::ai::tools
