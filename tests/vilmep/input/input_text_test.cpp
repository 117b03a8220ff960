/*
 * Checks the conversions between an index into a box's text and a row and column, the search for
 * the next white space, the replacement of a range and the test for word characters. Texts are
 * UTF-32 strings, so an index counts code points, not bytes. The range test states boxes in the
 * "|" notation, which itself relies on both cursor conversions.
 */
#include "vilmep/input/input_text.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

TEST(InputText, CursorLocationsAndIndexesConvertBothWays) {
  struct Case {
    std::u32string text;
    CursorLocation cursor;  // converted to an index
    std::size_t index;      // expected index
  };
  // Row 1 of "ab\ncd" starts at index 3, so {1, 1} is 4. A row past the last counts as the last
  // and a column past the row's end as its end: {7, 9} gives 5, {0, 9} gives 2.
  const Case cases[] = {
      {U"ab\ncd", {1, 1}, 4}, {U"ab\ncd", {7, 9}, 5}, {U"ab\ncd", {0, 9}, 2},    {U"", {0, 0}, 0},
      {U"ab\n", {1, 0}, 3},   {U"a\r\nb", {1, 1}, 4}, {U"é🤘\nx", {0, 2}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cursor_absolute_index(InputText{c.text, c.cursor}), c.index)
        << text::encode(c.text) << " row " << c.cursor.row << " col " << c.cursor.column;
  }
  struct Back {
    std::u32string text;
    std::int64_t index;
    CursorLocation expected;
  };
  // An index on the line break belongs to the row it ends, so 2 is {0, 2} and 3 is {1, 0}. Indexes
  // outside the text are clamped to its ends. A "\r" counts as a character of its row.
  const Back backs[] = {
      {U"ab\ncd", 4, {1, 1}},  {U"ab\ncd", 2, {0, 2}},  {U"ab\ncd", 3, {1, 0}},
      {U"ab\ncd", 99, {1, 2}}, {U"ab\ncd", -5, {0, 0}}, {U"", 0, {0, 0}},
      {U"ab\n", 3, {1, 0}},    {U"a\r\nb", 2, {0, 2}},  {U"a\r\nb", 3, {1, 0}},
  };
  for (const Back& b : backs) {
    EXPECT_EQ(cursor_location_from_index(b.text, b.index), b.expected)
        << text::encode(b.text) << " index " << b.index;
  }
}

TEST(InputText, NextWhitespaceCountsUnicodeSpacesAndStopsAtTheEnd) {
  EXPECT_EQ(next_whitespace_index(U"ab cd", 0), 2u);
  EXPECT_EQ(next_whitespace_index(U"ab cd", 3), 5u);
  EXPECT_EQ(next_whitespace_index(U"ab\tcd", 0), 2u);
  EXPECT_EQ(next_whitespace_index(U"ab\u3000cd", 0), 2u);
  EXPECT_EQ(next_whitespace_index(U"ab\u200Bcd", 0), 5u);  // zero-width space is no white space
  EXPECT_EQ(next_whitespace_index(U"ab", 7), 2u);
}

TEST(InputText, RangeReplacementPutsTheCursorBehindTheReplacement) {
  struct Case {
    const char* box;
    std::size_t start, end;
    std::u32string replacement;
    const char* expected;
  };
  // The second case has an empty range, which makes the call an insertion: "XY" goes in at 1 and
  // the cursor lands at 1 + 2 = 3.
  const Case cases[] = {
      {"ab xy cd|", 3, 5, U"hello", "ab hello| cd"},
      {"|ab", 1, 1, U"XY", "aXY|b"},
      {"ab\ncd|", 4, 5, U"Z", "ab\ncZ|"},
      {"ab|", 9, 12, U"!", "ab!|"},  // indexes beyond the end count as the end
  };
  for (const Case& c : cases) {
    InputText box = testing::box_from(c.box);
    replace_text_range(box, c.start, c.end, c.replacement);
    EXPECT_EQ(testing::marked(box), c.expected) << c.box;
  }
  InputText box = testing::box_from("ab xy cd|");
  replace_text_range(box, 3, 5, U"hello");
  // marked() goes through an index, which hides a column past the row's end, so the stored row and
  // column are checked directly: 3 + 5 = 8.
  EXPECT_EQ(box.cursor, (CursorLocation{0, 8}));
}

TEST(InputText, WordCharactersAreLettersNumbersAndUnderscoreInAnyScript) {
  for (char32_t cp : {U'a', U'Z', U'7', U'_', U'é', U'ж', U'٣', U'漢'}) {
    EXPECT_TRUE(is_word_char(cp)) << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp : {U' ', U'(', U'/', U'@', U'-', U'.'}) {
    EXPECT_FALSE(is_word_char(cp)) << static_cast<std::uint32_t>(cp);
  }
}

}  // namespace
}  // namespace vilmep
