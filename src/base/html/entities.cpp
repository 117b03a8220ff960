/*
 * Replaces character references by their characters in one walk over the text. append_decoded
 * copies what lies between ampersands and hands each ampersand to decode_reference, which sends
 * numbers to decode_number and looks names up in the sorted table. A returned position equal to
 * the one passed in means that nothing was decoded, and append_decoded then keeps the ampersand.
 */
#include "base/html/entities.hpp"

#include <algorithm>
#include <cstring>

#include "base/text/utf8.hpp"

namespace html::internal {

namespace {

// The longest name in the table, ";" included.
constexpr std::size_t kLongestName = 32;
// The longest legacy name (one without ";").
constexpr std::size_t kLongestLegacyName = 6;

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* find_name(std::string_view name) {
  const NamedReference* begin = kNamedReferences;
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  // The search gives the first name not less than the wanted one, so equality still has to be
  // tested; it relies on the table's byte order.
  const NamedReference* it = std::lower_bound(
      begin, end, name,
      [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  return it != end && std::string_view(it->name) == name ? it->text : nullptr;
}

// What the standard puts in place of the numbers 0x80 to 0x9F (0: the number stands).
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::size_t decode_number(std::string_view text, std::size_t pos, std::string& out) {
  std::size_t at = pos + 2;  // after "&#"
  const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  if (hex) ++at;
  const std::size_t digits = at;
  char32_t value = 0;
  bool too_large = false;
  for (; at < text.size(); ++at) {
    const int digit =
        hex ? hex_value(text[at]) : (text[at] >= '0' && text[at] <= '9' ? text[at] - '0' : -1);
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (value > 0x10FFFF) {
      too_large = true;
      // Resetting to 0x110000 keeps further digits from wrapping around 32 bits: the next step
      // gives at most 0x110000F and is reset again.
      value = 0x110000;
    }
  }
  // Without a digit, as in "&#x;", there is no reference.
  if (at == digits) return pos;
  if (at < text.size() && text[at] == ';') ++at;
  if (too_large || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    value = text::kReplacementChar;
  } else if (value >= 0x80 && value <= 0x9F && kWindows1252[value - 0x80] != 0) {
    // For example 128 is 0x80, entry 0, and becomes U+20AC, while 129 has a 0 entry and stays
    // U+0081.
    value = kWindows1252[value - 0x80];
  }
  text::append_utf8(out, value);
  return at;
}

}  // namespace

std::size_t decode_reference(std::string_view text, std::size_t pos, Context context,
                             std::string& out) {
  const std::size_t start = pos + 1;
  if (start < text.size() && text[start] == '#') return decode_number(text, pos, out);
  std::size_t end = start;
  while (end < text.size() && end - start < kLongestName && is_alnum(text[end]))
    ++end;
  if (end == start) return pos;
  if (end < text.size() && text[end] == ';') {
    char name[kLongestName + 2];
    std::memcpy(name, text.data() + start, end - start);
    name[end - start] = ';';
    if (const char* found = find_name(std::string_view(name, end - start + 1))) {
      out += found;
      return end + 1;
    }
  }
  // No full name matched, so prefixes are tried from the longest down: "&notit;" fails with 5 and
  // 4 letters, then "not" matches and "it;" stays as text.
  for (std::size_t length = std::min(end - start, kLongestLegacyName); length > 0; --length) {
    const char* found = find_name(text.substr(start, length));
    if (found == nullptr) continue;
    const std::size_t after = start + length;
    if (context == Context::kAttribute && after < text.size() &&
        (text[after] == '=' || is_alnum(text[after]))) {
      // Keeps a query such as "?a=1&copy=2" as written.
      return pos;
    }
    out += found;
    return after;
  }
  return pos;
}

void append_decoded(std::string& out, std::string_view text, Context context) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      return;
    }
    out.append(text.substr(pos, amp - pos));
    // Decoded output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
    const std::size_t after = decode_reference(text, amp, context, out);
    if (after == amp) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = after;
    }
  }
}

}  // namespace html::internal
