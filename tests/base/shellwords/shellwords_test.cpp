/*
 * Checks splitting a line into words under shell quoting, and quoting a single word so that
 * splitting returns it unchanged.
 */
#include "base/shellwords/shellwords.hpp"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, SplitsLikeAPosixShell) {
  struct Case {
    std::string line;
    std::optional<Words> words;
  };
  // An empty pair of quotes makes an empty word, whereas an empty line makes no words. An open
  // quote or a trailing backslash gives nullopt rather than a partial list.
  const Case cases[] = {
      {R"(/linting set "npm run lint")", Words{"/linting", "set", "npm run lint"}},
      {"  a \t b\nc  ", Words{"a", "b", "c"}},
      {"", Words{}},
      {R"(a'b c'd "e\"f" 'g\h' "i\j" k\ l \$m)",
       Words{"ab cd", "e\"f", "g\\h", "i\\j", "k l", "$m"}},
      {R"('' "" x)", Words{"", "", "x"}},
      {R"("a\\b")", Words{"a\\b"}},
      {"it's", std::nullopt},
      {R"("open)", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shellwords::split(c.line), c.words) << c.line;
}

// A quoted word splits back into itself, whatever it holds.
TEST(ShellWords, QuotesAWordSoThatItSplitsBackWhole) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  // A single quote cannot stand inside single quotes, so it's closes the quoting, adds an escaped
  // quote and opens it again.
  const Case cases[] = {
      {"src/a_b-1.py", "src/a_b-1.py"},
      {"my file.txt", "'my file.txt'"},
      {"it's", "'it'\\''s'"},
      {"$HOME;rm *", "'$HOME;rm *'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shellwords::quote(c.word), c.quoted) << c.word;
    EXPECT_EQ(shellwords::split(shellwords::quote(c.word)), Words{c.word}) << c.word;
  }
}

}  // namespace
