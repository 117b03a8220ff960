/*
 * Runs searches from a table of patterns and texts, then checks that malformed patterns give a
 * compile result that tests false.
 */
#include "base/regex/regex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Regex, SearchesWithPythonSyntaxAndUnicodeClasses) {
  struct Case {
    std::string pattern;
    bool caseless;
    std::string text;
    bool found;
  };
  // The group (?-i:-C\s+\S+) turns case folding off for itself alone, so under caseless GIT and
  // LOG match, but -c is not taken for -C and that search fails.
  const Case cases[] = {
      {R"(^\s*\bpytest\b)", true, "  PYTEST -x", true},
      {R"(^\s*\bpytest\b)", false, "PYTEST", false},
      {R"(^git\s+(?:(?-i:-C\s+\S+)\s*)*log\b)", true, "GIT -C repo LOG", true},
      {R"(^git\s+(?:(?-i:-C\s+\S+)\s*)*log\b)", true, "git -c repo log", false},
      {R"(^(?![-@])[a-z]+$)", false, "@opts", false},
      {R"(x\d)", false, "x\xd9\xa3", true},  // ARABIC-INDIC DIGIT THREE
      {R"(a\sb)", false,
       "a\xc2\xa0"
       "b",
       true},  // NO-BREAK SPACE
      {R"(tail)", false, "head tail", true},
      {R"(a)", false, "a\xff", false},  // invalid UTF-8 never matches
  };
  for (const Case& c : cases) {
    const auto re = regex::Regex::compile(c.pattern, {.caseless = c.caseless});
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->search(c.text), c.found) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, RefusesAPatternItCannotCompile) {
  EXPECT_FALSE(regex::Regex::compile("(unclosed"));
  // The repeat is refused because its lower bound 2 is above its upper bound 1.
  EXPECT_FALSE(regex::Regex::compile("a{2,1}"));
}

}  // namespace
