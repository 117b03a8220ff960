// Makes untrusted text safe to show on a terminal.
//
// Text from models, tools, servers, files and pastes may carry escape sequences that move the
// cursor, retitle the window, write to the clipboard or fake hyperlinks. strip_control_sequences
// removes them whole (CSI, OSC up to BEL or ST, DCS/SOS/PM/APC strings, two- and three-byte ESC
// sequences, and the same introduced by 8-bit C1 code points) and drops every other control
// character except newline and tab: the rest of C0 (carriage return too), DEL and C1
// (U+0080..U+009F). Invalid UTF-8 is replaced by U+FFFD first. Code points that show nothing
// (text::is_invisible: zero-width and bidirectional marks, variation selectors, fillers, tags)
// become their escapes (\u200b, \U000e0041), except those that build an emoji (a variation
// selector after an emoji, a zero-width joiner between two: text::EmojiJoins), so that what the
// reader sees is what the text holds.
//
// A sequence cut short by the end of the text is dropped to the end. A string sequence (OSC,
// DCS...) missing its terminator ends at the next control character, so a stray introducer
// costs at most the rest of its line, never the text after it.
//
//   text::strip_control_sequences("\x1b[31mred\x1b[0m\r\n") == "red\n";
//
// A name (a file or folder name, a path) is shown on one line instead: quote_unprintable_name
// gives it unchanged when it is plain, and as Python's repr() otherwise (invisible code points
// escaped too).
//
//   text::quote_unprintable_name("a\nb.py") == "'a\\nb.py'";
//
// Text the user must see exactly, on one line (what an approval prompt shows), goes through
// text::escape_unprintable (pystr.hpp) instead: the same escapes without the quotes, every
// backslash doubled.
//
// These three are the one escaping of untrusted text: every place that shows such text on the
// terminal or writes it to standard error goes through one of them.
#pragma once

#include <string>
#include <string_view>

namespace text {

// What strip_control_sequences does with the code points text::is_invisible names: escape them
// (for text shown to a reader), or keep them as they are (for a caller that looks at them itself).
enum class InvisibleCodePoints { kEscape, kKeep };

std::string strip_control_sequences(std::string_view s,
                                    InvisibleCodePoints invisible = InvisibleCodePoints::kEscape);

// `name` as it is when every code point is printable (str.isprintable()), none is invisible
// (text::is_invisible) and it does not start with a quote; otherwise its repr() (text::py_repr)
// with the invisible code points escaped too, which escapes line breaks, tabs, escape
// characters, format characters and bytes that are not UTF-8, and cannot be mistaken for a
// plain name.
std::string quote_unprintable_name(std::string_view name);

}  // namespace text
