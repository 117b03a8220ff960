#include "vilmep/config/settings_text.hpp"

#include <string>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What a parse error says is wrong, without its place: "trailing comma".
std::string_view cause_of(const json::ParseError& e) {
  std::string_view what = e.what();
  constexpr std::string_view kPrefix = "invalid JSON: ";
  if (what.starts_with(kPrefix)) what.remove_prefix(kPrefix.size());
  return what.substr(0, what.rfind(" at byte "));
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

bool is_blank_settings_text(std::string_view bytes) {
  return text::strip(without_byte_order_mark(bytes)).empty();
}

json::Json parse_settings_text(std::string_view bytes, std::vector<std::string>* repeated) {
  // UTF-16 text (as some editors save): said as such, with the way to read it.
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    throw SettingsTextError(
        "UTF-16 text, not UTF-8 (a UTF-16 byte-order mark at byte 0): save the file as UTF-8");
  }
  if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
    throw SettingsTextError("UTF-16 text, not UTF-8 (a zero byte at byte " +
                            std::string(bytes[0] == '\0' ? "0" : "1") +
                            "): save the file as UTF-8");
  }
  const std::string_view body = without_byte_order_mark(bytes);
  const std::size_t shift = bytes.size() - body.size();
  for (std::size_t pos = 0; pos < body.size();) {
    const text::Decoded d = text::decode_next(body, pos);
    if (!d.valid) throw SettingsTextError("invalid UTF-8 at byte " + std::to_string(shift + pos));
    pos += d.length;
  }
  // Blanks around the value, as Python's strip() takes them, are read as nothing too.
  const std::string value = text::strip(body);
  const std::size_t before = shift + body.size() - text::lstrip(body).size();
  try {
    if (repeated != nullptr) return json::parse(value, *repeated);
    return json::parse(value);
  } catch (const json::ParseError& e) {
    throw SettingsTextError(std::string(cause_of(e)) + " at byte " +
                            std::to_string(before + e.offset()));
  }
}

}  // namespace vilmep::config
