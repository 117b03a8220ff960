#include "base/text/terminal.hpp"

#include "base/text/internal/escapes.hpp"
#include "base/text/invisible.hpp"
#include "base/text/newlines.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace text {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kDel = 0x7F;

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The C1 code point U+0080..U+009F encoded at s[i] (two bytes, 0xC2 0x80..0x9F), or 0.
unsigned char c1_at(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size() || byte_at(s, i) != 0xC2 || !in_range(byte_at(s, i + 1), 0x80, 0x9F))
    return 0;
  return byte_at(s, i + 1);
}

// Control sequence body from s[i]: parameter and intermediate bytes up to a final byte. A byte
// that cannot belong to it ends the sequence without being consumed. Answers the position after.
std::size_t skip_csi(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    const unsigned char b = byte_at(s, i);
    if (in_range(b, 0x40, 0x7E)) return i + 1;
    if (!in_range(b, 0x20, 0x3F)) return i;
  }
  return i;
}

// Command or character string from s[i] up to BEL or ST (ESC \ or U+009C). Any other control
// character ends it unconsumed.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (; i < s.size(); ++i) {
    const unsigned char b = byte_at(s, i);
    if (b == kBel) return i + 1;
    if (b == kEsc) return i + 1 < s.size() && s[i + 1] == '\\' ? i + 2 : i;
    if (b < 0x20 || b == kDel) return i;
    if (const unsigned char c1 = c1_at(s, i)) return c1 == 0x9C ? i + 2 : i;
  }
  return i;
}

// The sequence introduced by ESC at s[i].
std::size_t skip_escape(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j >= s.size()) return j;
  switch (s[j]) {
    case '[':
      return skip_csi(s, j + 1);
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      return skip_string(s, j + 1);
    default:
      break;
  }
  while (j < s.size() && in_range(byte_at(s, j), 0x20, 0x2F))
    ++j;  // intermediates
  if (j < s.size() && in_range(byte_at(s, j), 0x30, 0x7E)) return j + 1;
  return j;
}

// The sequence introduced by a C1 code point (two bytes) at s[i].
std::size_t skip_c1(std::string_view s, std::size_t i, unsigned char c1) {
  switch (c1) {
    case 0x9B:  // CSI
      return skip_csi(s, i + 2);
    case 0x9D:  // OSC
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9E:  // PM
    case 0x9F:  // APC
      return skip_string(s, i + 2);
    default:
      return i + 2;
  }
}

// Appends the code point at s[i] (valid UTF-8, not ASCII): as it is, or as its escape when it
// can reorder or hide text and `invisible` asks for escapes. Answers the position after it.
std::size_t append_shown(std::string& out, std::string_view s, std::size_t i,
                         InvisibleCodePoints invisible) {
  const Decoded d = decode_next(s, i);
  if (invisible == InvisibleCodePoints::kEscape && hides_or_reorders(d.cp)) {
    internal::append_code_point_escape(out, d.cp);
  } else {
    out.append(s.substr(i, d.length));
  }
  return i + d.length;
}

}  // namespace

std::string strip_control_sequences(std::string_view s, InvisibleCodePoints invisible) {
  const std::string valid = to_valid_utf8(s);
  const std::string_view v = valid;
  std::string out;
  out.reserve(v.size());
  std::size_t i = 0;
  while (i < v.size()) {
    const unsigned char b = byte_at(v, i);
    if (b == kEsc) {
      i = skip_escape(v, i);
    } else if (b == '\n' || b == '\t') {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b < 0x20 || b == kDel) {
      ++i;
    } else if (const unsigned char c1 = c1_at(v, i)) {
      i = skip_c1(v, i, c1);
    } else if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
    } else {
      i = append_shown(out, v, i, invisible);
    }
  }
  return out;
}

std::string quote_unprintable_name(std::string_view name) {
  bool plain = !name.starts_with('\'') && !name.starts_with('"');
  for (std::size_t pos = 0; plain && pos < name.size();) {
    const Decoded d = decode_next(name, pos);
    plain = d.valid && is_printable(d.cp) && !is_invisible(d.cp);
    pos += d.length;
  }
  return plain ? std::string(name) : internal::quoted(name, /*invisible=*/true);
}

std::string clean_input(std::string_view s) {
  return strip_control_sequences(translate_newlines(s), InvisibleCodePoints::kKeep);
}

std::optional<char32_t> find_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char b = byte_at(s, i);
    if ((b < 0x20 && b != '\t') || b == kDel) return b;
    if (const unsigned char c1 = c1_at(s, i)) return c1;
  }
  return std::nullopt;
}

std::string code_point_escape(char32_t cp) {
  std::string out;
  internal::append_code_point_escape(out, cp);
  return out;
}

}  // namespace text
