// What the edit tools share: the size limit (files larger than it are not read, and edits whose
// result would be larger are refused before the result is built), and the file's own line ends,
// which every edit keeps.
#include "vilmep/ai/tools/file_edit_support.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/ai/tools/view_file.hpp"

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

// "<prefix>1<end>" ... "<prefix><count><end>", the line numbered `changed` reading "changed".
std::string numbered(int count, const std::string& end, int changed = 0) {
  std::string text;
  for (int i = 1; i <= count; ++i)
    text += (i == changed ? std::string("changed") : "line " + std::to_string(i)) + end;
  return text;
}

// A CR LF file patched in one line differs in that line alone; a changed line keeps the end of
// the line it replaced, an added one takes the file's most common end; a save of the whole text
// as the model saw it (LF) keeps them too.
TEST_F(FileEditLimitTest, EveryEditKeepsTheFilesLineEnds) {
  const std::function<std::string(const json::Json&)> patch_file = ai::tools::patch_file;
  const std::function<std::string(const json::Json&)> pattern_substitute =
      ai::tools::pattern_substitute;
  const std::function<std::string(const json::Json&)> save_file = ai::tools::save_file;
  const json::Json save_changed{{"filepath", "f.txt"}, {"contents", numbered(30, "\n", 15)}};
  struct Case {
    std::string name;
    std::function<std::string(const json::Json&)> tool;
    json::Json arguments;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"patch of a CR LF file", patch_file, patch("line 15", "changed"), numbered(30, "\r\n"),
       numbered(30, "\r\n", 15)},
      {"patch adding lines to a CR LF file", patch_file, patch("line 2\n", "line 2\nnew\n"),
       "line 1\r\nline 2\r\nline 3\r\n", "line 1\r\nline 2\r\nnew\r\nline 3\r\n"},
      {"substitute in a CR LF file", pattern_substitute, substitute("line 15", "changed"),
       numbered(30, "\r\n"), numbered(30, "\r\n", 15)},
      {"save over a CR LF file", save_file, save_changed, numbered(30, "\r\n"),
       numbered(30, "\r\n", 15)},
      {"patch of a lone CR file", patch_file, patch("line 15", "changed"), numbered(30, "\r"),
       numbered(30, "\r", 15)},
      {"patch of a mixed file", patch_file, patch("two\nthree", "2\n3\n3.5"),
       "one\r\ntwo\nthree\r\nfour\r\n", "one\r\n2\n3\r\n3.5\r\nfour\r\n"},
      {"patch of a mixed file, untouched lines kept", patch_file, patch("c", "C"),
       "a\nb\r\nc\r\nd\n", "a\nb\r\nC\r\nd\n"},
      {"patch of an LF file", patch_file, patch("line 15", "changed"), numbered(30, "\n"),
       numbered(30, "\n", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue().seen_files.set({});
    put("f.txt", c.before);
    ai::tools::view_file({{"filepath", "f.txt"}});
    EXPECT_THAT(c.tool(c.arguments), ::testing::StartsWith("Successfully"));
    EXPECT_EQ(bytes_of("f.txt"), c.after);
  }
}

}  // namespace
}  // namespace vilmep::testing
