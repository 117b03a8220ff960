// The words of a slash command as the input box submits it: the command and its parameters,
// split like a shell's words.
//
//   parse_command("/linting set \"npm run lint\"")   // {"/linting", {"set", "npm run lint"}}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

// A slash command split into its word and parameters.
struct ParsedCommand {
  std::string command;              // with its "/", as typed
  std::vector<std::string> params;  // words after it, quotes removed
  bool quotes_closed = true;        // false: a quote was left open, words split at blanks
  bool operator==(const ParsedCommand&) const = default;
};

// None unless `line` (already stripped) starts with "/". Words are split like a shell's
// ("/linting set \"npm run lint\"" gives three words); with unbalanced quotes, at blanks.
std::optional<ParsedCommand> parse_command(std::string_view line);

}  // namespace vilmep
