// Splitting a line into words the way a POSIX shell's quoting does (Python's shlex.split):
// blanks separate words, single quotes keep everything literally, double quotes keep everything
// but a backslash before '"' or '\', and a backslash outside quotes keeps the next character.
// Quotes are removed; no expansion of any kind happens.
//
//   shellwords::split(R"(/linting set "npm run lint")")  -> {"/linting", "set", "npm run lint"}
//   shellwords::split("it's")                             -> nullopt (no closing quotation)
//   shellwords::quote("it's")                             -> 'it'\''s'  (one word again)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellwords {

// The words of `line`; nullopt when a quote is not closed or the line ends in a lone backslash.
std::optional<std::vector<std::string>> split(std::string_view line);

// `word` as one shell word: as it is when it holds only letters, digits and ._/+-@%,:=, else in
// single quotes (a quote inside as '\''). An empty word is ''.
std::string quote(std::string_view word);

}  // namespace shellwords
