#include "base/text/regex.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(Regex, SearchesWithUnicodeClassesAndCaseFlags) {
  EXPECT_TRUE(text::Regex("token", text::Regex::kCaseless).search("X-ToKeN"));
  EXPECT_FALSE(text::Regex("token").search("X-ToKeN"));
  EXPECT_TRUE(text::Regex(R"((?i)a\sb)").search("A\u00a0B"));    // \s is Unicode whitespace
  EXPECT_FALSE(text::Regex(R"(\bkey\b)").search("k\u00e9key"));  // é is a word character
}

TEST(Regex, ReplacesEveryMatchWithGroupReferences) {
  const text::Regex query(R"(([?&]key=)[^&]+)");
  EXPECT_EQ(query.replace_all("?key=1&a=2&key=3", "$1X"), "?key=X&a=2&key=X");
  EXPECT_EQ(query.replace_all("nothing here", "$1X"), "nothing here");
  std::string long_text(10000, 'a');
  EXPECT_EQ(text::Regex("a").replace_all(long_text, "bb"), std::string(20000, 'b'));
}

TEST(Regex, InvalidInputIsReplacedAndBadPatternsThrow) {
  EXPECT_EQ(text::Regex("x").replace_all("a\xff"
                                         "x",
                                         "y"),
            "a\ufffdy");
  EXPECT_THROW(text::Regex("(unclosed"), std::invalid_argument);
}

}  // namespace

namespace {

TEST(RegexFind, AnswersTheSpanAndGroupsOfTheFirstMatch) {
  const text::Regex re(R"((?m)^(\w+)(?:-(\d+))?$)");
  auto m = re.find("x y\nabc\nde-12");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 4u);
  EXPECT_EQ(m->end, 7u);
  EXPECT_EQ(m->groups, (std::vector<std::optional<std::string>>{"abc", std::nullopt}));
  auto next = re.find("x y\nabc\nde-12", m->end);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->groups, (std::vector<std::optional<std::string>>{"de", "12"}));
  EXPECT_FALSE(re.find("x y", 0));
  EXPECT_FALSE(re.find("abc", 10));
}

}  // namespace
