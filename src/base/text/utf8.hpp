// UTF-8 text: validation, repair of invalid bytes, and counting and slicing by code point.
//
// All text in the program is UTF-8 held in std::string. Invalid byte sequences are decoded the
// way Python's UTF-8 codec does: each maximal ill-formed subpart (a lead byte with the valid
// continuation bytes that follow it, or one stray byte) is one error, which becomes U+FFFD or is
// dropped. Lengths and indices here count code points (Unicode scalar values); an invalid
// sequence counts as the one U+FFFD it decodes to.
//
//   text::cp_length("h\xc3\xa9llo") == 5;  text::cp_slice("h\xc3\xa9llo", -3) == "llo";
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The Unicode replacement character.
inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of decoding: the code point at a byte position and how many bytes it took. An invalid
// sequence decodes to U+FFFD with valid == false and length >= 1.
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

// Decodes the code point that starts at byte `pos` (pos < s.size()).
Decoded decode_next(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);

enum class Invalid { kReplace, kDrop };

// Returns s with every invalid sequence replaced by U+FFFD (Python's errors="replace") or
// dropped (errors="ignore").
std::string to_valid_utf8(std::string_view s, Invalid how = Invalid::kReplace);

// The number of code points in s.
std::size_t cp_length(std::string_view s);

// Python's s[start:end] on code points: negative indices count from the end, out-of-range
// indices are clamped, an empty range gives "". Invalid sequences inside the slice come out as
// U+FFFD.
std::string cp_slice(std::string_view s, std::ptrdiff_t start,
                     std::optional<std::ptrdiff_t> end = std::nullopt);

// Decodes s into code points (invalid sequences become U+FFFD).
std::u32string decode(std::string_view s);

// Encodes code points as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string encode(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
