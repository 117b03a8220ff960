// Text encodings of bytes: standard base64, URL-safe base64 (with and without "=" padding) and
// lower-case hexadecimal.
//
//   crypto::base64_encode("\x01\x02")          == "AQI="
//   crypto::base64url_decode_unpadded("AQI")   == "\x01\x02"
//
// Decoding is strict: a character outside the alphabet (white space included), wrong padding or
// non-zero unused bits throw crypto::Error, whose message names the encoding but never the input.
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// Standard alphabet ("+", "/"), "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") with "=" padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// URL-safe alphabet without padding (JSON Web Tokens).
std::string base64url_encode_unpadded(std::string_view bytes);
std::string base64url_decode_unpadded(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace crypto
