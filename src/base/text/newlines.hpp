// Text read the way Python's text mode reads a file with universal newlines: "\r\n" and a lone
// "\r" become "\n"; lines end at each of the three. Bytes arrive in blocks, so a UTF-8 character
// or a "\r\n" pair may straddle two blocks: the helpers here carry that state over.
//
//   text::BlockDecoder dec(text::Invalid::kDrop);
//   text::LineCounter lines;
//   while (read block) lines.feed(dec.feed(block));
//   lines.feed(dec.finish());
//   std::int64_t n = lines.count();       // an unterminated last line counts
//
//   std::string t = text::translate_newlines("a\r\nb\rc");   // "a\nb\nc"
//
// Not thread-safe per object; objects keep no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"

namespace text {

// "\r\n" and every lone "\r" replaced by "\n".
std::string translate_newlines(std::string_view s);

// Decodes UTF-8 given in blocks: invalid sequences are replaced or dropped as with
// to_valid_utf8, and a character cut by a block's end is held back until the next block.
class BlockDecoder {
 public:
  explicit BlockDecoder(Invalid how) : how_(how) {}
  // The valid text of `bytes` after what was held back, minus a trailing incomplete character.
  std::string feed(std::string_view bytes);
  // What is still held back (an incomplete character at the end of the input), as invalid.
  std::string finish();

 private:
  Invalid how_;
  std::string held_;
};

// Counts lines in text fed in pieces: each "\n", "\r\n" and lone "\r" ends one, and text after
// the last line end is one more.
class LineCounter {
 public:
  void feed(std::string_view text);
  std::int64_t count() const { return ended_ + (open_ ? 1 : 0); }

 private:
  std::int64_t ended_ = 0;
  bool open_ = false;      // characters since the last line end
  bool after_cr_ = false;  // the last character was "\r"
};

}  // namespace text
