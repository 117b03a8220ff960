#include "base/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

// Byte offset of the first invalid sequence, or s.size().
std::size_t first_invalid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t eight = 0;
    while (pos + sizeof eight <= s.size() &&
           (std::memcpy(&eight, s.data() + pos, sizeof eight), eight & 0x8080808080808080u) == 0) {
      pos += sizeof eight;
    }
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_next(s, pos);
    if (!d.valid) return pos;
    pos += d.length;
  }
  return pos;
}

}  // namespace

Decoded decode_next(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return {kReplacementChar, i, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
  return first_invalid(s) == s.size();
}

std::string to_valid_utf8(std::string_view s, Invalid how) {
  std::size_t pos = first_invalid(s);
  if (pos == s.size()) return std::string(s);
  std::string out(s.substr(0, pos));
  out.reserve(s.size() + 8);
  while (pos < s.size()) {
    Decoded d = decode_next(s, pos);
    if (d.valid) {
      out.append(s.substr(pos, d.length));
    } else {
      switch (how) {
        case Invalid::kReplace:
          append_utf8(out, kReplacementChar);
          break;
        case Invalid::kDrop:
          break;
      }
    }
    pos += d.length;
  }
  return out;
}

std::size_t cp_length(std::string_view s) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    pos += static_cast<unsigned char>(s[pos]) < 0x80 ? 1 : decode_next(s, pos).length;
    ++count;
  }
  return count;
}

std::string cp_slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> end) {
  const bool needs_length = start < 0 || (end && *end < 0);
  const auto length =
      static_cast<std::ptrdiff_t>(needs_length ? cp_length(s) : s.size() /* upper bound */);
  auto clamp = [length](std::ptrdiff_t i) {
    if (i < 0) i += length;
    return std::clamp<std::ptrdiff_t>(i, 0, length);
  };
  const std::ptrdiff_t first = clamp(start);
  const std::ptrdiff_t last = end ? clamp(*end) : length;
  if (last <= first) return {};

  // Walk to the byte offsets of code points `first` and `last`.
  std::size_t pos = 0;
  std::size_t begin_byte = s.size();
  std::ptrdiff_t index = 0;
  for (; pos < s.size() && index < last; ++index) {
    if (index == first) begin_byte = pos;
    pos += decode_next(s, pos).length;
  }
  if (begin_byte >= pos) return {};
  return to_valid_utf8(s.substr(begin_byte, pos - begin_byte));
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    Decoded d = decode_next(s, pos);
    out.push_back(d.cp);
    pos += d.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s)
    append_utf8(out, cp);
  return out;
}

}  // namespace text
