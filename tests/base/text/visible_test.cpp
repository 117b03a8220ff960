#include "base/text/visible.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What a reader sees of a text: escape sequences, control and format characters and the code
// points a display ignores are gone; letters, marks, symbols and whitespace stay.
TEST(WithoutInvisible, KeepsOnlyWhatAReaderSees) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"\xEF\xBB\xBFgoal", "goal"},                   // byte-order mark
      {"a\u200Bb\u200Dc\u2060d", "abcd"},             // zero-width space, joiner, word joiner
      {std::string("x\0y", 3), "xy"},                 // NUL
      {"\x1b[31mred\x1b[0m\x1b]0;title\x07", "red"},  // escape sequences, whole
      {"\u202Eevil\u2066\u200F", "evil"},             // bidi overrides, isolates, marks
      {"e\uFE0F\u034F\u3164\uFFA0", "e"},             // variation selector, CGJ, fillers
      {"\U000E0041tag", "tag"},                       // tag character
      {"line one\n\tline two\u00A0end", "line one\n\tline two\u00A0end"},  // whitespace stays
      {"caf\u00E9 \u65E5\u672C \u2764", "caf\u00E9 \u65E5\u672C \u2764"},  // letters, symbols
      {"\xff", "\uFFFD"},  // invalid UTF-8 is shown replaced
  };
  for (const auto& [given, seen] : cases) {
    EXPECT_EQ(text::without_invisible(given), seen) << given;
  }
  EXPECT_TRUE(text::shows_nothing(U'\u200B'));
  EXPECT_TRUE(text::shows_nothing(U'\U000F0000'));  // private use
  EXPECT_FALSE(text::shows_nothing(U' '));
  EXPECT_FALSE(text::shows_nothing(U'a'));
}

}  // namespace
