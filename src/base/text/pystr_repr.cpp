// is_printable, py_repr and escape_unprintable: Python's str.isprintable(), repr() of a str, and
// repr()'s escapes without its quotes.
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace text {
namespace {

void append_hex_escape(std::string& out, char kind, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// Appends `s` with every code point that str.isprintable() refuses escaped as repr() escapes it,
// and each byte of an invalid sequence as \udcNN. With a `quote`, that quote and the backslash
// are escaped too; without one (0) both stay as they are.
void append_repr_escapes(std::string& out, std::string_view s, char quote) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_next(s, pos);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k)
        append_hex_escape(out, 'u', 0xDC00 | static_cast<unsigned char>(s[pos + k]), 4);
      pos += d.length;
      continue;
    }
    const char32_t cp = d.cp;
    if (quote != 0 && (cp == static_cast<char32_t>(quote) || cp == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (is_printable(cp)) {
      out.append(s.substr(pos, d.length));
    } else if (cp <= 0xFF) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex_escape(out, 'u', cp, 4);
    } else {
      append_hex_escape(out, 'U', cp, 8);
    }
    pos += d.length;
  }
}

}  // namespace

bool is_printable(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x7F) return cp > 0x20;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

std::string py_repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  append_repr_escapes(out, s, quote);
  out.push_back(quote);
  return out;
}

std::string escape_unprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_repr_escapes(out, s, 0);
  return out;
}

}  // namespace text
