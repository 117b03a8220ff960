// is_printable, py_repr and escape_unprintable: Python's str.isprintable(), repr() of a str, and
// the one-line escaping of untrusted text; the escapes they share.
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "base/text/internal/escapes.hpp"
#include "base/text/invisible.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace text {

namespace internal {

void append_code_point_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto append = [&](char kind, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(cp >> shift) & 0xF]);
  };
  if (cp <= 0xFF) {
    append('x', 2);
  } else if (cp <= 0xFFFF) {
    append('u', 4);
  } else {
    append('U', 8);
  }
}

void append_escaped(std::string& out, std::string_view s, const EscapeRule& rule) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_next(s, pos);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k)
        append_code_point_escape(out, 0xDC00 | static_cast<unsigned char>(s[pos + k]));
      pos += d.length;
      continue;
    }
    const char32_t cp = d.cp;
    const bool quoted = rule.quote != 0 && cp == static_cast<char32_t>(rule.quote);
    const bool backslash = cp == '\\' && (rule.quote != 0 || rule.backslash);
    if (quoted || backslash) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (is_printable(cp) && !(rule.invisible && is_invisible(cp))) {
      out.append(s.substr(pos, d.length));
    } else {
      append_code_point_escape(out, cp);
    }
    pos += d.length;
  }
}

std::string quoted(std::string_view s, bool invisible) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  append_escaped(out, s, {.quote = quote, .invisible = invisible});
  out.push_back(quote);
  return out;
}

}  // namespace internal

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
  return internal::quoted(s, /*invisible=*/false);
}

std::string escape_unprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  internal::append_escaped(out, s, {.backslash = true, .invisible = true});
  return out;
}

}  // namespace text
