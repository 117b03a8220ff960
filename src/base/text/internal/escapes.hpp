// The escapes shared by repr() (pystr.hpp) and the terminal's escaping of untrusted text
// (terminal.hpp). Not for use outside src/base/text.
#pragma once

#include <string>
#include <string_view>

namespace text::internal {

// Which characters an escaping run shows as escapes besides those str.isprintable() refuses.
struct EscapeRule {
  char quote = 0;          // escaped with a backslash, as is the backslash itself; 0: none
  bool backslash = false;  // escape the backslash even without a quote
  bool invisible = false;  // escape the code points text::is_invisible() names
};

// `cp` as \xNN, \uNNNN or \UNNNNNNNN, the shortest that holds it.
void append_code_point_escape(std::string& out, char32_t cp);

// Appends `s` with \t, \n, \r, the code points `rule` names and those str.isprintable() refuses
// escaped, and each byte of an invalid sequence as \udcNN.
void append_escaped(std::string& out, std::string_view s, const EscapeRule& rule);

// repr(): `s` escaped between quotes (single ones unless `s` holds a single quote and no double
// quote); with `invisible`, the code points text::is_invisible() names are escaped too.
std::string quoted(std::string_view s, bool invisible);

}  // namespace text::internal
