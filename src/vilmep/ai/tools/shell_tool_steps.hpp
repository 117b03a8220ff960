// The course both shell tools (restricted_shell, unrestricted_shell) take: command preparation,
// the tool's own decision whether the command may run, the run step, and the failure guard.
//
//   ShellDecision decide = [](std::string command) { return my_policy(std::move(command)); };
//   std::string answer = co_await run_shell_tool(received, decide, options);
//
// Loop thread only.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/tools/shell_allow_lists.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"

namespace vilmep::ai::tools {

inline constexpr std::string_view kEmptyCommandMessage = "Empty command received.";
inline constexpr std::string_view kCommandFailedMessage = "Error running the command";

struct ShellToolOptions {
  // The time limit of the command; when it runs out, the command's whole process tree is killed.
  std::chrono::milliseconds timeout = SHELL_TIMEOUT;
  // Off only for a command a person approved at that moment.
  bool confined = true;
  // For a step that only reads: what the command wrote is not applied.
  bool only_reads = false;
};

// Whether a prepared command may run, and how.
struct ShellApproval {
  std::optional<std::string> refusal;  // the message of the refusal; none when it may run
  // A person approved this very command (at the prompt, or by a grant for this goal): it runs
  // unconfined, as approved.
  bool by_person = false;
};
using ShellDecision = std::function<aio::Awaitable<ShellApproval>(std::string command)>;

// Trims `command` (Unicode white space); answers the shell_error text with "Empty command
// received." for an empty one; checks its quoting; asks `decide` and answers the shell_error text
// with its message when it refuses; otherwise runs the command (run_shell_step), confined unless
// a person approved it. Any error on the
// way is answered by shell_failure_answer. Cancellation passes through unchanged.
aio::Awaitable<std::string> run_shell_tool(std::string command, ShellDecision decide,
                                           ShellToolOptions options);

// Throws std::invalid_argument when `command` cannot be split into words as a POSIX shell would
// (an unclosed quote, a trailing backslash). The words themselves are not used.
void check_shell_syntax(std::string_view command);

// The session's project configuration, or an empty object when there is none or it is empty.
json::Json shell_project_config();

// The policy scope of a shell tool: the session's project root and the given reach.
ShellPolicyScope shell_policy_scope(ShellReach reach);

// Runs `command` with /bin/sh in the project root and answers the runner's result map as
// two-space indented JSON, whatever the command's outcome (a non-zero status, a time-out).
aio::Awaitable<std::string> run_shell_step(std::string command, ShellToolOptions options);

// Logs "Error executing shell command '<command>': <error>" at ERROR and answers the shell_error
// text for `command` with "Error running the command".
std::string shell_failure_answer(std::string_view command, const std::exception& error);

}  // namespace vilmep::ai::tools
