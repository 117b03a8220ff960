#include "base/text/pystr.hpp"

#include <stdexcept>

#include "base/text/utf8.hpp"

namespace text {
namespace {

// Length in bytes of the line break starting at s[i], or 0.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  const auto byte = [&s](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  switch (byte(i)) {
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case '\r':
      return byte(i + 1) == '\n' ? 2 : 1;
    case 0xC2:  // U+0085
      return byte(i + 1) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

// Strips code points matching `strip_it` from the chosen ends; invalid sequences never match.
template <typename Pred>
std::string strip_if(std::string_view s, bool left, bool right, Pred strip_it) {
  std::size_t pos = 0;
  if (left) {
    while (pos < s.size()) {
      Decoded d = decode_next(s, pos);
      if (!d.valid || !strip_it(d.cp)) break;
      pos += d.length;
    }
  }
  const std::size_t begin = pos;
  std::size_t end = s.size();
  if (right) {
    end = begin;
    while (pos < s.size()) {
      Decoded d = decode_next(s, pos);
      pos += d.length;
      if (!d.valid || !strip_it(d.cp)) end = pos;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_space_at(std::string_view s, std::size_t pos, std::size_t* length) {
  Decoded d = decode_next(s, pos);
  *length = d.length;
  return d.valid && is_space(d.cp);
}

struct InSet {
  std::u32string chars;
  bool operator()(char32_t cp) const { return chars.find(cp) != std::u32string::npos; }
};

}  // namespace

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t brk = line_break_at(s, i);
    if (brk == 0) {
      ++i;
      continue;
    }
    const std::size_t line_end = keepends ? i + brk : i;
    lines.emplace_back(s.substr(start, line_end - start));
    i += brk;
    start = i;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view s) {
  return strip_if(s, true, true, is_space);
}
std::string lstrip(std::string_view s) {
  return strip_if(s, true, false, is_space);
}
std::string rstrip(std::string_view s) {
  return strip_if(s, false, true, is_space);
}

std::string strip(std::string_view s, std::string_view chars) {
  return strip_if(s, true, true, InSet{decode(chars)});
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return strip_if(s, true, false, InSet{decode(chars)});
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return strip_if(s, false, true, InSet{decode(chars)});
}

std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  std::size_t len = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_space_at(s, i, &len))
      i += len;
  };
  for (int left = maxsplit; left != 0; left = left < 0 ? left : left - 1) {
    skip_space();
    if (i == s.size()) break;
    const std::size_t word = i;
    while (i < s.size() && !is_space_at(s, i, &len))
      i += len;
    parts.emplace_back(s.substr(word, i - word));
  }
  skip_space();
  if (i < s.size()) parts.emplace_back(s.substr(i));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (int left = maxsplit; left != 0; left = left < 0 ? left : left - 1) {
    const std::size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string replace(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.reserve(s.size() * (to.size() + 1) + to.size());
    out.append(to);
    for (std::size_t pos = 0; pos < s.size();) {
      Decoded d = decode_next(s, pos);
      append_utf8(out, d.cp);
      out.append(to);
      pos += d.length;
    }
    return out;
  }
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, start)) {
    out.append(s.substr(start, hit - start));
    out.append(to);
    start = hit + from.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace text
