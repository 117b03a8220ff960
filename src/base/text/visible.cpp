#include "base/text/visible.hpp"

#include "base/text/invisible.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

namespace text {

bool shows_nothing(char32_t cp) {
  if (is_space(cp)) return false;
  // What str.isprintable() refuses but whitespace (control, format, surrogate, private use,
  // unassigned), and what takes no room on a terminal.
  return !is_printable(cp) || is_invisible(cp);
}

std::string without_invisible(std::string_view s) {
  const std::string stripped = strip_control_sequences(s, InvisibleCodePoints::kKeep);
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t pos = 0; pos < stripped.size();) {
    const Decoded d = decode_next(stripped, pos);
    if (!shows_nothing(d.cp)) out.append(stripped, pos, d.length);
    pos += d.length;
  }
  return out;
}

}  // namespace text
