// The shell constants of the agent tools: the time limit of one shell command and the two
// allow-lists from which the command policy (shell_policy.hpp) decides what may run without the
// user's approval.
//
// ALLOWED_SHELL_COMMANDS holds program names (Unix, PowerShell and Windows command prompt forms,
// duplicates kept); ALLOWED_SHELL_PATTERNS holds regular expressions for syntax checks of named
// files, test, lint and format runs of many ecosystems, and read-only git. Both lists are plain
// constant data; the patterns are compiled once, on first use, case-insensitively.
//
//   std::optional<std::size_t> i = find_allowed_shell_pattern("cargo check");  // 32 (0-based)
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vilmep::ai::tools {

// The time limit of each command the shell tools run.
inline constexpr std::chrono::seconds SHELL_TIMEOUT{300};

extern const std::array<std::string_view, 64> ALLOWED_SHELL_COMMANDS;

// Building blocks of the patterns, each itself a regular expression.
extern const std::string_view SAFE_PATH;
extern const std::string_view SAFE_GLOBALS;
extern const std::string_view PYTHON_EXECUTABLE;
extern const std::string_view PYTHON_SOURCE;
extern const std::string_view JAVASCRIPT_SOURCE;
extern const std::string_view TYPESCRIPT_SOURCE;
extern const std::string_view JAVA_SOURCE;
extern const std::string_view C_SOURCE;
extern const std::string_view RUST_SOURCE;
extern const std::string_view SWIFT_SOURCE;
extern const std::string_view HASKELL_SOURCE;
extern const std::string_view PHP_SOURCE;
extern const std::string_view RUBY_SOURCE;
extern const std::string_view PERL_SOURCE;
extern const std::string_view LUA_SOURCE;
extern const std::string_view SHELL_SOURCE;
extern const std::string_view DART_SOURCE;
extern const std::string_view DENO_SOURCE;

extern const std::array<std::string_view, 120> ALLOWED_SHELL_PATTERNS;

// The position (0-based) of the first pattern of ALLOWED_SHELL_PATTERNS that a case-insensitive
// search finds in `text`; nullopt when none does. A pattern that does not compile never matches.
// Safe to call from any thread.
std::optional<std::size_t> find_allowed_shell_pattern(std::string_view text);

}  // namespace vilmep::ai::tools
