// Strict decoding of text in a character set named at run time (a Content-Type's charset, say)
// into UTF-8, on glibc's iconv.
//
//   std::optional<std::string> s = text::decode_strict(bytes, "iso-8859-1");   // always decodes
//   text::decode_strict("\xff", "utf-8") == std::nullopt                        // invalid there
//   text::decode_strict("x", "no-such-set")                  // throws text::UnknownCharsetError
//
// Strict means that a byte sequence that is invalid in the character set, or cut short at the
// end, fails the whole decoding: nothing is replaced or skipped. Names are matched without
// regard to case; Python's spellings of the common sets ("latin_1", "utf8", "l1", "us-ascii",
// ...) are known besides iconv's own. UTF-8 is checked as Python checks it (no overlong forms,
// no encoded surrogates) and a leading byte-order mark stays. A name that asks iconv for lenient
// decoding ("//IGNORE", "//TRANSLIT") counts as unknown. Thread-safe.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace text {

class UnknownCharsetError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// `data` decoded from `charset` as UTF-8, or nullopt when the bytes are invalid in it. Throws
// UnknownCharsetError for a name the decoder does not know, std::system_error when iconv fails
// for another reason (out of memory, no descriptors).
std::optional<std::string> decode_strict(std::string_view data, std::string_view charset);

// `data` decoded from `charset` (a name iconv knows) as UTF-8, each byte that starts no valid
// sequence there as U+FFFD. A sequence left incomplete at the end is U+FFFD as well, or nothing
// when `cut` says the data was cut off there. Throws as decode_strict does.
std::string decode_replacing(std::string_view data, std::string_view charset, bool cut);

}  // namespace text
