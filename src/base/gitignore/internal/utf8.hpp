// Reading one UTF-8 code point for the matcher. A byte that does not start a valid sequence
// counts as one character, U+DC00 plus its value (the way Python's "surrogateescape" decodes
// file names), so every byte string has a character reading. Internal to gitignore.
#pragma once

#include <cstddef>
#include <string_view>

namespace gitignore::internal {

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes taken, at least 1
};

inline CodePoint decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  const CodePoint invalid{static_cast<char32_t>(0xDC00 + b0), 1};
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t lowest = 0;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, value = b0 & 0x1F, lowest = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, value = b0 & 0x0F, lowest = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, value = b0 & 0x07, lowest = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() - i <= extra) return invalid;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, extra + 1};
}

}  // namespace gitignore::internal
