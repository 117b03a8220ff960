// Settings files as text: what ~/.vilmep.json and .vilmeprc readers parse, with a leading
// byte-order mark and blanks around the value read as nothing, and what makes the text
// unreadable named with its place.
//
//   try { json::Json j = parse_settings_text(bytes); }
//   catch (const SettingsTextError& e) { say(e.what()); }  // "trailing comma at byte 8"
//
// Bytes are counted in the file as it is, a byte-order mark included. Too deep a nesting is such
// an error like any other.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::config {

// Why a settings file's text is no JSON: "invalid UTF-8 at byte 3", "trailing comma at byte 8",
// "nesting too deep at byte 227", "UTF-16 text, not UTF-8 (...): save the file as UTF-8".
class SettingsTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `bytes` without a leading UTF-8 byte-order mark.
std::string_view without_byte_order_mark(std::string_view bytes);

// Whether `bytes` hold nothing but a byte-order mark and blanks.
bool is_blank_settings_text(std::string_view bytes);

// The JSON value `bytes` hold; `repeated`, when given, receives the members named more than once
// (json::parse). Throws SettingsTextError.
json::Json parse_settings_text(std::string_view bytes,
                               std::vector<std::string>* repeated = nullptr);

}  // namespace vilmep::config
