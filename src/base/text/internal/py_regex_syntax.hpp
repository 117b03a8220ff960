// The rewrite of a pattern in Python's `re` syntax into PCRE2's, with the map back to the
// positions of the original (see base/text/py_regex.hpp for what changes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace text::internal {

inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
inline bool is_octal_digit(char32_t c) {
  return c >= '0' && c <= '7';
}
inline bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// str.isidentifier(), with every non-ASCII code point taken as a letter.
bool is_identifier(std::u32string_view name);

// The value of at most three octal digits of `text` from `from`, and where they end.
struct OctalValue {
  std::uint32_t code = 0;
  std::size_t end = 0;
};
OctalValue read_octal(std::u32string_view text, std::size_t from);

struct TranslatedPattern {
  std::string pattern;              // PCRE2 syntax, UTF-8
  std::vector<std::size_t> origin;  // per byte of `pattern`: code point position in the original
  std::size_t original_length = 0;  // the original's length in code points
};

// Throws PyRegexError for what Python refuses and PCRE2 would read differently.
TranslatedPattern translate_python_pattern(std::string_view pattern);

}  // namespace text::internal
