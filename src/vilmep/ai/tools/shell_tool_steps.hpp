// The steps both shell tools (restricted_shell, unrestricted_shell) take in the same way:
// command preparation, the run step and the failure guard's answer.
//
//   std::string command = text::strip(received);
//   if (command.empty()) co_return shell_error(command, kEmptyCommandMessage);
//   check_shell_syntax(command);                               // throws for an unclosed quote
//   co_return co_await run_shell_step(command, options);       // the runner's result as JSON
//   ...
//   catch (const std::exception& e) { answer = shell_failure_answer(command, e); }
//
// Loop thread only.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/tools/shell_allow_lists.hpp"

namespace vilmep::ai::tools {

inline constexpr std::string_view kEmptyCommandMessage = "Empty command received.";
inline constexpr std::string_view kCommandFailedMessage = "Error running the command";

struct ShellToolOptions {
  // The time limit of the command; when it runs out, the command's whole process tree is killed.
  std::chrono::milliseconds timeout = SHELL_TIMEOUT;
};

// Throws std::invalid_argument when `command` cannot be split into words as a POSIX shell would
// (an unclosed quote, a trailing backslash). The words themselves are not used.
void check_shell_syntax(std::string_view command);

// The session's project configuration, or an empty object when there is none or it is empty.
json::Json shell_project_config();

// Runs `command` with /bin/sh in the project root and answers the runner's result map as
// two-space indented JSON, whatever the command's outcome (a non-zero status, a time-out).
aio::Awaitable<std::string> run_shell_step(std::string command, ShellToolOptions options);

// Logs "Error executing shell command '<command>': <error>" at ERROR and answers the shell_error
// text for `command` with "Error running the command".
std::string shell_failure_answer(std::string_view command, const std::exception& error);

}  // namespace vilmep::ai::tools
