// What of a text a reader would see: the text without escape sequences, control characters,
// format characters (byte-order mark, zero-width space, bidi marks) and the other code points
// Unicode says a display ignores (variation selectors, Hangul fillers, ...). A text that is empty
// once these are gone looks empty on the screen, whatever bytes it holds.
//
//   text::without_invisible("\xEF\xBB\xBF\x1b[31m\u200Bhi") == "hi";
//
// Line breaks, tabs and other whitespace stay, so words can still be told apart.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether a reader sees nothing of `cp`: a control or format character, a surrogate, a private
// use or unassigned code point, or one text::is_invisible names. Whitespace is seen.
bool shows_nothing(char32_t cp);

// `s` with escape sequences removed whole (strip_control_sequences) and every invisible code
// point dropped; invalid UTF-8 becomes U+FFFD first.
std::string without_invisible(std::string_view s);

}  // namespace text
