// A file's own line ends kept through an edit that was made on its text with LF line ends (the
// file read with universal newlines, translate_newlines), so that a CR LF file stays CR LF and a
// one-line change stays a one-line change.
//
//   std::string text = text::translate_newlines(bytes);        // what the edit works on
//   std::string out = text::with_line_ends_of(bytes, edit(text));
//
// Each line of the edited text that is a line of the original, as the two are matched (the
// common head and tail of lines, then SequenceMatcher between them), keeps that line's end, and so
// does a changed line (the lines of a replaced run pair in order); every line the edit added takes
// the original's most common end (LF where it has none; on a tie LF, then CR LF). A last line
// without an end stays without one. CR LF and lone CR in the edited text count
// as LF. An original without CR is the common case and costs one copy.
#pragma once

#include <string>
#include <string_view>

namespace text {

// `edited` (any line ends, taken as LF) with the line ends of `original` (see above).
std::string with_line_ends_of(std::string_view original, std::string_view edited);

}  // namespace text
