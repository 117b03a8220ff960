#include "base/text/visible.hpp"

#include <utf8proc.h>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

namespace text {

bool is_invisible(char32_t cp) {
  if (is_space(cp)) return false;
  // What str.isprintable() refuses but whitespace (control, format, surrogate, private use,
  // unassigned), and what Unicode says a display ignores.
  return !is_printable(cp) || utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->ignorable;
}

std::string without_invisible(std::string_view s) {
  const std::string stripped = strip_control_sequences(s);
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t pos = 0; pos < stripped.size();) {
    const Decoded d = decode_next(stripped, pos);
    if (!is_invisible(d.cp)) out.append(stripped, pos, d.length);
    pos += d.length;
  }
  return out;
}

}  // namespace text
