#include "vilmep/ai/tools/pattern_substitute.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

using ai::tools::pattern_substitute;
using ::testing::StartsWith;

json::Json substitute_args(const std::string& path, const std::string& pattern,
                           const std::string& replacement) {
  return json::Json{
      {"filepath", path}, {"regex_pattern", pattern}, {"replace_string", replacement}};
}

class PatternSubstituteTest : public FileToolTest {};

TEST_F(PatternSubstituteTest, SubstitutesEveryMatchAsTheTableSays) {
  struct Case {
    std::string name;
    std::string before;
    std::string pattern;
    std::string replacement;
    std::string answer;  // a prefix of the answer
    std::string after;
  };
  const std::string none = "No occurrences of the pattern were found in 'f.txt'. No changes made.";
  const std::string invalid = "Error: Invalid regular expression pattern: ";
  const std::vector<Case> cases = {
      {"empty matches", "abc", "x*", "-", "Successfully performed 4 replacements in 'f.txt'.",
       "-a-b-c-"},
      {"unbalanced parenthesis", "abc", "(", "-", invalid, "abc"},
      {"group 1 without a group, no match", "abc", "z", "\\1",
       invalid + "invalid group reference 1 at position 1", "abc"},
      {"no match keeps CR LF", "a\r\nb\r\n", "z", "y", none, "a\r\nb\r\n"},
      {"^ anchors at the start only", "a\nb\n", "^b", "B", none, "a\nb\n"},
      {"a CR never matches", "a\r\nb", "\\r\\n", " ", none, "a\r\nb"},
      {"\\n in the template takes the file's CR LF", "a\r\nb", "b", "\\n",
       "Successfully performed 1 replacements in 'f.txt'.", "a\r\n\r\n"},
      {"replaced by itself", "aXa", "a", "a", "Successfully performed 2 replacements in 'f.txt'.",
       "aXa"},
      {"named groups", "x=1, y=2", "(?P<k>\\w)=(?P<v>\\d)", "\\g<v>:\\g<k>",
       "Successfully performed 2 replacements in 'f.txt'.", "1:x, 2:y"},
  };
  for (const Case& c : cases) {
    issue().seen_files.set({});  // each case a goal of its own: the file is not one it wrote
    put("f.txt", c.before);
    EXPECT_THAT(pattern_substitute(substitute_args("f.txt", c.pattern, c.replacement)),
                StartsWith(c.answer))
        << c.name;
    EXPECT_EQ(bytes_of("f.txt"), c.after) << c.name;
  }
  EXPECT_EQ(issue().modified_files.get(), (std::set<std::string>{"f.txt"}));
}

TEST_F(PatternSubstituteTest, TheFileIsCheckedBeforeThePattern) {
  put("bad.txt", "a\xff");
  const std::string id = create_new_checkpoint();
  EXPECT_EQ(pattern_substitute(substitute_args("missing.txt", "(", "x")),
            "Error: File not found at 'missing.txt'");
  EXPECT_EQ(pattern_substitute(substitute_args("bad.txt", "(", "x")),
            "An error occurred during find and replace in 'bad.txt': 'utf-8' codec can't decode "
            "byte 0xff in position 1: invalid UTF-8");
  EXPECT_EQ(bytes_of("bad.txt"), "a\xff");
  EXPECT_THAT(manifest_of(id), ::testing::HasSubstr("\"missing.txt\""));
  EXPECT_EQ(tool_log(),
            (std::vector<std::string>{
                "INFO [TOOL] pattern_substitute('missing.txt', '(', 'x')",
                "INFO [TOOL] pattern_substitute : Error: File not found at 'missing.txt'",
                "INFO [TOOL] pattern_substitute('bad.txt', '(', 'x')",
                "ERROR [TOOL] pattern_substitute : An error occurred during find and replace in "
                "'bad.txt': 'utf-8' codec can't decode byte 0xff in position 1: invalid UTF-8",
            }));
}

TEST_F(PatternSubstituteTest, UnknownGroupNamesAndRunawayPatternsEndWithTheFailureText) {
  const std::string text = std::string(20000, 'a') + "b";
  put("f.txt", text);
  EXPECT_EQ(pattern_substitute(substitute_args("f.txt", "(?P<a>a)", "\\g<b>")),
            "An error occurred during find and replace in 'f.txt': unknown group name 'b'");
  EXPECT_THAT(pattern_substitute(substitute_args("f.txt", "(a+)+$", "x")),
              StartsWith("An error occurred during find and replace in 'f.txt': the pattern "
                         "needs too much backtracking"));
  EXPECT_EQ(bytes_of("f.txt"), text);
  EXPECT_TRUE(issue().modified_files.get().empty());
}

}  // namespace
}  // namespace vilmep::testing
