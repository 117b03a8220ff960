// Styled text: cleaning of control sequences and wrapping by display width.
#include "base/tui/styled_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Wraps text and compares the plain rows, checking on the way that no row is wider than asked. The
// tests feed raw strings to Text, which strips control sequences, then lay them out either with
// wrap or through as_renderable, which also indents the continuation rows of list items. The last
// tests look at the spans and widths of single lines.
std::vector<std::string> plain_rows(const tui::Text& t, int width) {
  std::vector<std::string> out;
  for (const tui::Line& line : tui::wrap(t, tui::Columns(width))) {
    EXPECT_LE(line.width, tui::Columns(width)) << line.plain();
    out.push_back(line.plain());
  }
  return out;
}

using Rows = std::vector<std::string>;

// A text laid out at a width, and the rows expected.
struct WrapCase {
  const char* description;
  std::string text;
  int width;
  Rows rows;
};

TEST(TuiText, RemovesControlSequencesFromWhatItIsGiven) {
  // Covers a clear-screen sequence, a hyperlink ended by BEL, a bare carriage return, a bell, and
  // U+009B, the one-character form of ESC [, in UTF-8. The link's label is ordinary text and
  // stays.
  tui::Text t("before\x1b[2Jafter\x1b]8;;http://x\x07link\x1b]8;;\x07\r\x07\xc2\x9b", {});
  EXPECT_EQ(t.plain(), "beforeafterlink");
  // Appended text is cleaned too, but line feed and tab survive because wrapping gives them a
  // meaning.
  t.append("\x1b[31mred\x1b[0m\n\ttab");
  EXPECT_EQ(t.plain(), "beforeafterlinkred\n\ttab");
}

TEST(TuiText, WrapsBetweenWordsAndFoldsLongWords) {
  // Widths are columns, not bytes or code points. At width 5 two wide characters take 4 columns
  // and a third would need column 6, so it moves down whole. A tab after "a" fills columns 1 to 7,
  // putting "b" at column 8.
  const std::vector<WrapCase> cases = {
      {"fits", "hello world", 20, {"hello world"}},
      {"breaks between words", "hello big world", 9, {"hello big", "world"}},
      {"long word is folded", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"line feeds break", "a\nb", 10, {"a", "b"}},
      {"blank lines stay", "\nx\n", 10, {"", "x", ""}},
      {"empty text is one row", "", 10, {""}},
      {"leading indentation stays", "  ab cd", 5, {"  ab", "cd"}},
      {"wide characters never straddle the edge", "日本語", 5, {"日本", "語"}},
      {"emoji count two",
       "\U0001F918\U0001F918\U0001F918",
       5,
       {"\U0001F918\U0001F918", "\U0001F918"}},
      {"tabs go to the next multiple of 8", "a\tb", 20, {"a       b"}},
      {"combining marks add nothing", "e\u0301e\u0301e\u0301", 3, {"e\u0301e\u0301e\u0301"}},
      {"width of one still makes progress", "ab", 1, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_rows(tui::Text(c.text), c.width), c.rows) << c.description;
  }
}

TEST(TuiText, ShownTextWrapsAListItemUnderItsText) {
  // Continuation rows start under the item's text: "12. " gives an indent of 4. A folded word gets
  // only what remains, so at width 5 "* " leaves 3 columns. An 8-column indent is over half of
  // width 10, and the rest goes back to the left edge.
  const std::vector<WrapCase> cases = {
      {"bullet",
       "  \u2022 start in chat to understand",
       17,
       {"  \u2022 start in chat", "    to understand"}},
      {"dash, then a plain line",
       "- one two three\nfour five six",
       9,
       {"- one two", "  three", "four five", "six"}},
      {"number", "12. alpha beta gamma", 12, {"12. alpha", "    beta", "    gamma"}},
      {"a long word folds under the text", "* abcdefgh", 5, {"*", "  abc", "  def", "  gh"}},
      {"no marker: the left edge", "  a-b c-d e", 6, {"  a-b", "c-d e"}},
      {"a marker without a space", "-x y z", 3, {"-x", "y z"}},
      {"indent over half the width", "      - ab cd", 10, {"      - ab", "cd"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rows;
    for (const tui::Line& line :
         tui::as_renderable(tui::Text(c.text))->render(tui::Columns(c.width))) {
      EXPECT_LE(line.width, tui::Columns(c.width)) << c.description;
      rows.push_back(line.plain());
    }
    EXPECT_EQ(rows, c.rows) << c.description;
    // The indent affects only later rows, so the first row must equal that of a plain wrap.
    EXPECT_EQ(plain_rows(tui::Text(c.text), c.width).front(), c.rows.front()) << c.description;
  }
}

TEST(TuiText, WrappingKeepsEachSpansStyle) {
  tui::Text t("red ", tui::parse_style("red"));
  t.append("bold", tui::parse_style("bold"));
  // The break falls at the space after "red", which is dropped from the row's end, leaving one
  // span on each row.
  std::vector<tui::Line> rows = tui::wrap(t, tui::Columns(4));
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].spans.size(), 1u);
  EXPECT_EQ(rows[0].spans[0].text, "red");
  EXPECT_EQ(rows[0].spans[0].style, tui::parse_style("red"));
  ASSERT_EQ(rows[1].spans.size(), 1u);
  EXPECT_EQ(rows[1].spans[0].style, tui::parse_style("bold"));
}

TEST(TuiText, CropNeverSplitsAWideCharacter) {
  tui::Line line = tui::make_line("ab日本");
  EXPECT_EQ(line.width, tui::Columns(6));
  // "ab日" takes 4 columns and the next character needs two more, so the result is 4 wide, not
  // padded to 5.
  EXPECT_EQ(tui::crop(line, tui::Columns(5)).plain(), "ab日");
  EXPECT_EQ(tui::crop(line, tui::Columns(5)).width, tui::Columns(4));
  // A Line is a single row, so the line feed turns into a space.
  EXPECT_EQ(tui::make_line("a\nb\x1b[2J").plain(), "a b");
}

}  // namespace
