// Universal newlines and block-wise decoding, checked against what Python's text mode reads
// (open(path, encoding="utf-8", errors=...)) from the same bytes, whatever the block boundaries.
#include "base/text/newlines.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TextNewlines, TranslatesCrLfAndLoneCr) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a\nb", "a\nb"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"\r\r\n\n", "\n\n\n"},
      {"a\n\rb", "a\n\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::translate_newlines(c.in), c.out) << c.in;
}

// Feeds `bytes` cut after every position in turn and checks the same text and line count come
// out each time.
struct BlockCase {
  std::string bytes;
  text::Invalid how;
  std::string decoded;
  std::int64_t lines;
};

TEST(TextNewlines, DecodesAndCountsLinesWhateverTheBlockBoundaries) {
  const std::vector<BlockCase> cases = {
      {"", text::Invalid::kDrop, "", 0},
      {"one\ntwo\n", text::Invalid::kDrop, "one\ntwo\n", 2},
      {"one\ntwo", text::Invalid::kDrop, "one\ntwo", 2},
      {"a\r\nb\rc", text::Invalid::kDrop, "a\r\nb\rc", 3},
      {"\n\n", text::Invalid::kDrop, "\n\n", 2},
      {"h\xc3\xa9\n\xf0\x9f\x98\x80", text::Invalid::kDrop, "h\xc3\xa9\n\xf0\x9f\x98\x80", 2},
      // An invalid byte between CR and LF is dropped, so the pair still ends one line.
      {"a\r\xff\nb", text::Invalid::kDrop, "a\r\nb", 2},
      // A line of nothing but invalid bytes is no line at all.
      {"a\n\xff\xfe", text::Invalid::kDrop, "a\n", 1},
      {"a\n\xe2\x82", text::Invalid::kReplace, "a\n\xef\xbf\xbd", 2},
      {"\xe2\x82"
       "A",
       text::Invalid::kReplace,
       "\xef\xbf\xbd"
       "A",
       1},
  };
  for (const BlockCase& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      text::BlockDecoder decoder(c.how);
      text::LineCounter lines;
      std::string decoded = decoder.feed(c.bytes.substr(0, cut));
      decoded += decoder.feed(c.bytes.substr(cut));
      decoded += decoder.finish();
      lines.feed(decoded.substr(0, cut));
      lines.feed(decoded.substr(std::min(cut, decoded.size())));
      EXPECT_EQ(decoded, c.decoded) << c.bytes << " cut at " << cut;
      EXPECT_EQ(lines.count(), c.lines) << c.bytes << " cut at " << cut;
    }
  }
}

}  // namespace
