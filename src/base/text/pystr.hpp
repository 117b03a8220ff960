// Python's str behaviour on UTF-8 text: line splitting, whitespace stripping and splitting, case
// mapping, printability and repr().
//
// Messages, prompts and files written by the program must match what Python's str methods give,
// so these follow CPython's rules exactly: splitlines() breaks at all of Python's line
// boundaries, whitespace is str.isspace() (Unicode), repr() picks its quote and escapes the way
// Python does.
//
//   text::splitlines("a\r\nb\x1c") == {"a", "b"};  text::py_repr("it's") == "\"it's\"";
//
// Invalid UTF-8 is never treated as a boundary or whitespace: splitting and stripping return
// pieces of the input with its bytes unchanged, while functions that build new text (to_lower,
// to_upper, replace with an empty pattern) write U+FFFD for invalid sequences.
//
// Character data comes from utf8proc (Unicode 15) where CPython 3.11 uses Unicode 14: code points
// first assigned in Unicode 15 are printable here and unassigned (not printable) in Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace text {

// str.splitlines(keepends): breaks at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, U+0085, U+2028
// and U+2029. A final line break does not start an empty line.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// str.isspace() for one code point.
bool is_space(char32_t cp);

// str.strip(), lstrip(), rstrip(): remove leading and/or trailing Unicode whitespace.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// str.strip(chars) and friends: remove leading and/or trailing code points found in `chars`.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split(None, maxsplit): splits at runs of whitespace, ignoring it at both ends. A negative
// maxsplit means no limit.
std::vector<std::string> split(std::string_view s, int maxsplit = -1);

// str.split(sep, maxsplit). Throws std::invalid_argument when sep is empty.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);

// str.lower() and str.upper(), with Python's full mappings ("ß" -> "SS", final sigma).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// str.isprintable() for one code point.
bool is_printable(char32_t cp);

// repr() of a str: single quotes unless the text holds a single quote and no double quote;
// backslash, the quote, \t, \n and \r escaped; other non-printable code points as \xNN, \uNNNN
// or \UNNNNNNNN; printable non-ASCII kept. Each byte of an invalid sequence is shown as \udcNN,
// as Python shows undecodable bytes of file names.
std::string py_repr(std::string_view s);

// Untrusted text on one line (what an approval prompt shows): every code point that
// str.isprintable() refuses (line breaks, tabs, other controls, format characters such as
// bidirectional and zero-width ones, separators other than the blank) and every one that
// text::is_invisible() names (variation selectors, fillers, tags, ...) becomes \n, \r, \t, \xNN,
// \uNNNN or \UNNNNNNNN, each byte of an invalid sequence \udcNN, and a backslash becomes \\, so
// that a written "\n" never looks like an escaped line break; everything else, quotes included,
// stays as it is. The result is one line that shows every character it stands for.
//
//   text::escape_unprintable("a\nb\u202e\\n") == "a\\nb\\u202e\\\\n";
std::string escape_unprintable(std::string_view s);

// str.replace(from, to): every non-overlapping occurrence, left to right. An empty `from`
// inserts `to` before every code point and at the end, as Python does.
std::string replace(std::string_view s, std::string_view from, std::string_view to);

}  // namespace text
