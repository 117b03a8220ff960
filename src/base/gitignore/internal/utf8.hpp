// Reading one UTF-8 code point for the matcher. A byte that does not start a valid sequence
// counts as one character, U+DC00 plus its value (the way Python's "surrogateescape" decodes
// file names), so every byte string has a character reading. Internal to gitignore.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/text/utf8.hpp"

namespace gitignore::internal {

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes taken, at least 1
};

inline CodePoint decode_utf8(std::string_view s, std::size_t i) {
  const text::Decoded d = text::decode_next(s, i);
  if (d.valid) return {d.cp, d.length};
  return {static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(s[i])), 1};
}

}  // namespace gitignore::internal
