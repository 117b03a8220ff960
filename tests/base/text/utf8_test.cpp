// UTF-8 validation, repair, counting and slicing, checked against Python's UTF-8 codec
// (errors="replace" / "ignore") and str slicing.
#include "base/text/utf8.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct RepairCase {
  std::string input;
  bool valid;
  std::string replaced;
  std::string dropped;
  std::size_t code_points;
};

TEST(TextUtf8, ValidatesRepairsAndCountsLikePython) {
  const std::vector<RepairCase> cases = {
      {"", true, "", "", 0},
      {"abc", true, "abc", "abc", 3},
      {"héllo", true, "héllo", "héllo", 5},
      {"😀x", true, "😀x", "😀x", 2},
      {"\xe2\x82", false, "�", "", 1},
      {"\xe2\x82"
       "A",
       false, "�A", "A", 2},
      {"\xf0\x80\x80", false, "���", "", 3},
      {"\xed\xa0\x80", false, "���", "", 3},
      {"\xc0\xaf", false, "��", "", 2},
      {"\xf4\x90\x80\x80", false, "����", "", 4},
      {"a\xff"
       "b",
       false, "a�b", "ab", 3},
      {"\xf0\x9f\x98", false, "�", "", 1},
      {"\xe0\x80", false, "��", "", 2},
      {"\xe0\xa0", false, "�", "", 1},
      {"\x80\x80", false, "��", "", 2},
      {"\xf8\x88\x80\x80\x80", false, "�����", "", 5},
      {"\xef\xbf\xbf", true, "\xef\xbf\xbf", "\xef\xbf\xbf", 1},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 1},
      {"\xc2", false, "�", "", 1},
      {"ok€\xe2\x82", false, "ok€�", "ok€", 4},
      {std::string("nul\0byte", 8), true, std::string("nul\0byte", 8), std::string("nul\0byte", 8),
       8},
      // After runs of ASCII long enough to be read eight bytes at a time.
      {"0123456789abcdef\xe2\x82", false, "0123456789abcdef�", "0123456789abcdef", 17},
      {"0123456789abcdefé0123456", true, "0123456789abcdefé0123456", "0123456789abcdefé0123456",
       24},
      {"0123456\xff"
       "89abcdef",
       false, "0123456�89abcdef", "012345689abcdef", 16},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(text::is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(text::to_valid_utf8(c.input), c.replaced);
    EXPECT_EQ(text::to_valid_utf8(c.input, text::Invalid::kDrop), c.dropped);
    EXPECT_EQ(text::cp_length(c.input), c.code_points);
    EXPECT_EQ(text::decode(c.input).size(), c.code_points);
    EXPECT_EQ(text::encode(text::decode(c.input)), c.replaced);
  }
}

struct SliceCase {
  std::string input;
  std::ptrdiff_t start;
  std::optional<std::ptrdiff_t> end;
  std::string expected;
};

TEST(TextUtf8, SlicesCodePointsLikePython) {
  const std::vector<SliceCase> cases = {
      {"añ😀b€c", 0, std::nullopt, "añ😀b€c"},
      {"añ😀b€c", 1, 3, "ñ😀"},
      {"añ😀b€c", -2, std::nullopt, "€c"},
      {"añ😀b€c", -100, 2, "añ"},
      {"añ😀b€c", 2, 100, "😀b€c"},
      {"añ😀b€c", 3, 1, ""},
      {"añ😀b€c", -1, -3, ""},
      {"añ😀b€c", 0, -1, "añ😀b€"},
      {"añ😀b€c", 5, std::nullopt, "c"},
      {"añ😀b€c", 6, std::nullopt, ""},
      {"añ😀b€c", 7, std::nullopt, ""},
      {"añ😀b€c", -6, -5, "a"},
      {"", -1, 1, ""},
      // Invalid sequences count as the U+FFFD they decode to and come out as it.
      {"a\xe2\x82"
       "b\xff"
       "c",
       1, 2, "�"},
      {"a\xe2\x82"
       "b\xff"
       "c",
       1, std::nullopt, "�b�c"},
      {"a\xe2\x82"
       "b\xff"
       "c",
       -2, std::nullopt, "�c"},
      {"a\xe2\x82"
       "b\xff"
       "c",
       0, 3, "a�b"},
  };
  for (const SliceCase& c : cases) {
    SCOPED_TRACE(c.input + " [" + std::to_string(c.start) + ":" +
                 (c.end ? std::to_string(*c.end) : "") + "]");
    EXPECT_EQ(text::cp_slice(c.input, c.start, c.end), c.expected);
  }
}

TEST(TextUtf8, EncodesEveryLengthAndRefusesNonScalarValues) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [cp, bytes] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string out = "x";
    text::append_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes);
    const text::Decoded d = text::decode_next(out, 1);
    EXPECT_EQ(d.length, bytes.size());
    EXPECT_EQ(d.cp, (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ? text::kReplacementChar : cp);
  }
  EXPECT_EQ(text::decode("a😀\xff"), U"a😀\uFFFD");
}

}  // namespace
