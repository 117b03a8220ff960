// Makes untrusted text safe to show on a terminal.
//
// Text from models, tools, servers, files and pastes may carry escape sequences that move the
// cursor, retitle the window, write to the clipboard or fake hyperlinks. strip_control_sequences
// removes them whole (CSI, OSC up to BEL or ST, DCS/SOS/PM/APC strings, two- and three-byte ESC
// sequences, and the same introduced by 8-bit C1 code points) and drops every other control
// character except newline and tab: the rest of C0 (carriage return too), DEL and C1
// (U+0080..U+009F). Invalid UTF-8 is replaced by U+FFFD first. It is the escaping of prose (a
// goal, a chat message, a model's explanation, a tool's output): the code points that can reorder
// the text around them or carry text that shows nothing (text::hides_or_reorders: bidirectional
// controls, tags) become their escapes (\u202e, \U000e0041), so that what the reader sees is what
// the text holds, while those a script or an emoji needs (joiners, non-joiners, soft hyphens,
// variation selectors) stay as they are.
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
// Text the user must see exactly, on one line (a command that will run, what an approval prompt
// shows), goes through text::escape_unprintable (pystr.hpp) instead: every invisible code point
// escaped as in names, without the quotes, every backslash doubled.
//
// These three are the one escaping of untrusted text: every place that shows such text on the
// terminal or writes it to standard error goes through one of them.
//
// Text a person typed, pasted or wrote as input (a goal, also one read from a file) is taken by
// clean_input: line breaks made "\n", escape sequences and control characters gone, every other
// code point kept as written; it is escaped only where it is shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// What strip_control_sequences does with the code points text::hides_or_reorders names: escape
// them (for text shown to a reader), or keep them as they are (for text kept or looked at).
enum class InvisibleCodePoints { kEscape, kKeep };

std::string strip_control_sequences(std::string_view s,
                                    InvisibleCodePoints invisible = InvisibleCodePoints::kEscape);

// `name` as it is when every code point is printable (str.isprintable()), none is invisible
// (text::is_invisible) and it does not start with a quote; otherwise its repr() (text::py_repr)
// with the invisible code points escaped too, which escapes line breaks, tabs, escape
// characters, format characters and bytes that are not UTF-8, and cannot be mistaken for a
// plain name.
std::string quote_unprintable_name(std::string_view name);

// `s` as input text: "\r\n" and "\r" become "\n", then strip_control_sequences keeping every
// code point it does not drop.
//
//   text::clean_input("a\r\nb\x1b[2J\x00\u200c") == "a\nb\u200c";
std::string clean_input(std::string_view s);

// The first control character of `s` that is not a tab: C0 (line breaks and ESC included), DEL or
// C1 (U+0080..U+009F); none when it holds none. A command holding one may show as something other
// than what runs. `s` is read as UTF-8; an invalid byte is no control character.
std::optional<char32_t> find_control_character(std::string_view s);

// `cp` as \xNN, \uNNNN or \UNNNNNNNN, the shortest that holds it.
std::string code_point_escape(char32_t cp);

}  // namespace text
