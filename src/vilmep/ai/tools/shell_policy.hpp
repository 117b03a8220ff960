// The shell command policy: whether a command proposed by a language model may run without a
// person looking at it, and the JSON texts the shell tools answer the model with.
//
//   auto [blocked, message] = is_command_blocked("ls -la && git status", project_config);
//   std::string answer = blocked ? shell_error(command, *message) : process_shell_output(result);
//
// What a command that passes is guaranteed to do, run with /bin/sh -c (sh, dash or bash):
// - The shell starts only programs whose name, written literally as the first word of a simple
//   command, is on ALLOWED_SHELL_COMMANDS (except `env` and `time`, which run any program) or
//   matched by ALLOWED_SHELL_PATTERNS. Simple commands are found at ; & | && || ( ) and line
//   breaks wherever they stand, and each one is judged; a "#" at a word's start begins a comment
//   up to the line break, as sh reads it.
// - The words judged are the words the programs receive: no command or process substitution,
//   parameter expansion, here-document or brace expansion; no wildcard that could expand to an
//   option; a line that cannot be read exactly (unterminated quote, trailing backslash, NUL byte,
//   invalid UTF-8) is refused.
// - The shell writes no file: any ">" refuses the command.
// - The inspection programs and git get no option or form that writes a file or starts another
//   program (find -exec/-delete/-fprint, sed -i/w/e, sort -o, uniq's output operand, tree -o,
//   less log files, rg --pre, git --output/branch creation/config writes, and the like).
// - It fails closed: every program passes only with the options known to be safe for it: the
//   inspection programs and read-only git (shell_known_options.hpp, shell_git_options.cpp), and
//   the runners admitted by pattern (test, lint, build and syntax-check programs, script runners,
//   interpreters) also only with the operands known to be safe (shell_runner_rules.cpp). No option
//   that reads names, options or settings from a file passes (--files0-from, file -f, response
//   files, included git settings). No program is left running on its own (tail -f, git transports
//   that wait on a descriptor, a bare `flow`), none starts a pager or manual reader, git's
//   --show-signature and "%G" formats (which start gpg) and ssh transports ask, and ps shows no
//   process's environment (BSD "e" in any spelling); no operand, option value or redirection
//   names a path outside the project root (shell_path_rules.hpp), seen from every folder a `cd`
//   may have entered, operands being read as the program reads them (which are patterns, which
//   are paths).
// - With ShellReach::kInspect only the inspection programs and read-only git pass: nothing that
//   runs the project's code, configured commands included, and nothing that shows other
//   processes (ps, Get-Process, tasklist).
// What it does not promise: the runners run the project's own code (a test suite, a Makefile,
// Perl BEGIN blocks, a runner's configuration file), which the agent can change through its file
// tools, and git obeys the repository's configuration. The policy decides what the shell starts;
// it is not a sandbox.
//
// Configured project commands (project_config's linting check and fix, building command) pass as
// whole texts; the testing command passes as a prefix of whole words, the rest still judged.
// All functions are safe on any thread; the path rules read the file system as of the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"

namespace vilmep::ai::tools {

// What a step's shell may run without approval.
enum class ShellReach {
  kInspect,    // steps that only read: inspection programs and read-only git
  kRunChecks,  // also the project's tests, lint and build through the runners on the list
};

struct ShellPolicyScope {
  // The folder commands run in; empty: the current directory.
  std::filesystem::path project_root;
  ShellReach reach = ShellReach::kRunChecks;
};

// (false, nullopt) when the command may run; (true, the refusal text) otherwise.
// Throws std::invalid_argument when project_config is neither null nor an object, when its
// linting, testing or building member is present but not an object, or when one of the commands
// read there is a non-empty value that is not text.
std::pair<bool, std::optional<std::string>> is_command_blocked(
    std::string_view command, const json::Json& project_config = nullptr,
    const ShellPolicyScope& scope = {});

// The shell result of a refused or failed command: {"command", "stdout": "", "stderr": err_msg,
// "returncode": null, "error": true}, as two-space indented ASCII JSON.
std::string shell_error(std::string_view command, std::string_view err_msg);

// The shell runner's result map as two-space indented ASCII JSON, members in their order.
// Throws std::invalid_argument when `output` is not an object.
std::string process_shell_output(const json::Json& output);

}  // namespace vilmep::ai::tools
