// The size limit that patch_file and pattern_substitute share: files larger than it are not read,
// and edits whose result would be larger are refused before the result is built.
#include "vilmep/ai/tools/file_edit_support.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"

#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

using ai::tools::file_edit::kMaxEditFileBytes;

constexpr std::size_t kMiB = 1024 * 1024;

json::Json patch(const std::string& old_string, const std::string& new_string,
                 const json::Json& expected = json::Json()) {
  json::Json a{{"filepath", "f.txt"}, {"old_string", old_string}, {"new_string", new_string}};
  if (!expected.is_null()) a["expected_replacements"] = expected;
  return a;
}

json::Json substitute(const std::string& pattern, const std::string& replacement) {
  return {{"filepath", "f.txt"}, {"regex_pattern", pattern}, {"replace_string", replacement}};
}

class FileEditLimitTest : public FileToolTest {};

TEST_F(FileEditLimitTest, EditsBeyondTheLimitAreRefusedAndTheFileKept) {
  const std::string limit_text =
      "than 5 MiB (5242880 bytes), the size limit of files that the "
      "edit tools change. No changes made.";
  const std::string file_too_large = "Error: 'f.txt' is larger " + limit_text;
  const std::string result_too_large = "Error: The edit would make 'f.txt' larger " + limit_text;
  const std::function<std::string(const json::Json&)> patch_file = ai::tools::patch_file;
  const std::function<std::string(const json::Json&)> pattern_substitute =
      ai::tools::pattern_substitute;
  const std::string a400(400, 'a');
  const std::string mib(kMiB, 'x');
  std::string repeat_group;  // 20,000 copies of a 400-byte match: 8 MB
  for (int i = 0; i < 20000; ++i)
    repeat_group += "\\1";
  struct Case {
    std::string name;
    std::function<std::string(const json::Json&)> tool;
    json::Json arguments;
    std::string before;
    std::string answer;
    std::size_t size_after;  // the file's size when the edit went through
  };
  const std::vector<Case> cases = {
      {"patch: 400 matches of a MiB each", patch_file, patch("a", mib, 400), a400, result_too_large,
       0},
      {"patch: an empty old_string before each character", patch_file, patch("", mib, 401), a400,
       result_too_large, 0},
      {"patch: a result of exactly the limit", patch_file, patch("b", std::string(400, 'b')),
       std::string(kMaxEditFileBytes - 400, 'a') + "b",
       "Successfully performed 1 replacements in 'f.txt'.", kMaxEditFileBytes},
      {"patch: one byte more", patch_file, patch("b", std::string(401, 'b')),
       std::string(kMaxEditFileBytes - 400, 'a') + "b", result_too_large, 0},
      {"patch: a file over the limit", patch_file, patch("a", "b", 1),
       std::string(kMaxEditFileBytes, 'a') + "b", file_too_large, 0},
      {"patch: shrinking a file at the limit", patch_file, patch("b", ""),
       std::string(kMaxEditFileBytes - 1, 'a') + "b",
       "Successfully performed 1 replacements in 'f.txt'.", kMaxEditFileBytes - 1},
      {"substitute: 400 matches of a MiB each", pattern_substitute, substitute("a", mib), a400,
       result_too_large, 0},
      {"substitute: one match repeated by the template", pattern_substitute,
       substitute("(a+)", repeat_group), a400, result_too_large, 0},
      {"substitute: a result of exactly the limit", pattern_substitute,
       substitute("b", std::string(400, 'b')), std::string(kMaxEditFileBytes - 400, 'a') + "b",
       "Successfully performed 1 replacements in 'f.txt'.", kMaxEditFileBytes},
      {"substitute: one byte more", pattern_substitute, substitute("b", std::string(401, 'b')),
       std::string(kMaxEditFileBytes - 400, 'a') + "b", result_too_large, 0},
      {"substitute: a file over the limit", pattern_substitute, substitute("a", "b"),
       std::string(kMaxEditFileBytes + 1, 'a'), file_too_large, 0},
  };
  for (const Case& c : cases) {
    issue().seen_files.set({});  // each case a goal of its own: the file is not one it wrote
    put("f.txt", c.before);
    EXPECT_EQ(c.tool(c.arguments), c.answer) << c.name;
    const std::string after = bytes_of("f.txt");
    if (c.size_after == 0) {
      EXPECT_TRUE(after == c.before) << c.name << ": the file changed";
    } else {
      EXPECT_EQ(after.size(), c.size_after) << c.name;
    }
  }
}

TEST_F(FileEditLimitTest, ARefusedEditIsRecordedNowhere) {
  put("f.txt", std::string(400, 'a'));
  EXPECT_THAT(ai::tools::patch_file(patch("a", std::string(kMiB, 'x'), 400)),
              ::testing::StartsWith("Error: The edit would make 'f.txt' larger"));
  EXPECT_TRUE(issue().modified_files.get().empty());
}

}  // namespace
}  // namespace vilmep::testing
