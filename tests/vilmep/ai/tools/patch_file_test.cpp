#include "vilmep/ai/tools/patch_file.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/registry.hpp"

#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ai::tools::patch_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json::Json args(const std::string& path, const std::string& old_string,
                const std::string& new_string, const json::Json& expected = json::Json()) {
  json::Json a{{"filepath", path}, {"old_string", old_string}, {"new_string", new_string}};
  if (!expected.is_null()) a["expected_replacements"] = expected;
  return a;
}

class PatchFileTest : public FileToolTest {};

TEST_F(PatchFileTest, CountsOccurrencesAndReplacesAsTheTableSays) {
  struct Case {
    std::string name;
    std::string before;
    std::string old_string;
    std::string new_string;
    json::Json expected;
    std::string answer;
    std::string after;
  };
  const std::string more_specific =
      "but expected 1. Please provide a more specific `old_string` to ensure a unique match, or "
      "specify `expected_replacements`.";
  const std::string ok1 = "Successfully performed 1 replacements in 'f.txt'.";
  const std::string not_found = "Error: `old_string` not found in 'f.txt'. No changes made.";
  const std::vector<Case> cases = {
      {"overlaps do not count", "aaaa", "aa", "X", nullptr,
       "Error: Found 2 occurrences of `old_string` in 'f.txt', " + more_specific, "aaaa"},
      {"scan resumes after a match", "aaa", "aa", "X", nullptr, ok1, "Xa"},
      {"all of an expected count", "a b a b a", "a", "c", 3,
       "Successfully performed 3 replacements in 'f.txt'.", "c b c b c"},
      {"expected count differs", "a b a b a", "a", "c", 2,
       "Error: Found 3 occurrences of `old_string` in 'f.txt', but `expected_replacements` was "
       "set to 2. No changes made.",
       "a b a b a"},
      {"expected count, none found", "abc", "x", "y", 2,
       "Error: Found 0 occurrences of `old_string` in 'f.txt', but `expected_replacements` was "
       "set to 2. No changes made.",
       "abc"},
      {"expected zero, none found", "abc", "x", "y", 0, not_found, "abc"},
      {"not found", "abc", "x", "y", nullptr, not_found, "abc"},
      {"empty old_string in an empty file", "", "", "new", nullptr, ok1, "new"},
      {"empty old_string occurs at every place", "0123456789", "", "-", nullptr,
       "Error: Found 11 occurrences of `old_string` in 'f.txt', " + more_specific, "0123456789"},
      {"code points, not bytes", "\u00e9\u00e9", "", "-", 3,
       "Successfully performed 3 replacements in 'f.txt'.", "-\u00e9-\u00e9-"},
      {"replaced by itself", "same", "same", "same", nullptr, ok1, "same"},
      {"a CR never matches", "a\r\nb\r\n", "\r\n", "x", nullptr, not_found, "a\r\nb\r\n"},
      {"CR LF and CR read as LF, written back as they were", "a\r\nb\rc", "a\nb", "A\nB", nullptr,
       ok1, "A\r\nB\rc"},
      {"text is not a count", "ab", "a", "c", "1",
       "An error occurred during patch_file in 'f.txt': argument 'expected_replacements' must be "
       "an integer, not text",
       "ab"},
      {"a list is not a count", "ab", "a", "c", json::Json::array({1}),
       "An error occurred during patch_file in 'f.txt': argument 'expected_replacements' must be "
       "an integer, not a list",
       "ab"},
  };
  for (const Case& c : cases) {
    issue().seen_files.set({});  // each case a goal of its own: the file is not one it wrote
    put("f.txt", c.before);
    EXPECT_EQ(patch_file(args("f.txt", c.old_string, c.new_string, c.expected)), c.answer)
        << c.name;
    EXPECT_EQ(bytes_of("f.txt"), c.after) << c.name;
  }
}

TEST_F(PatchFileTest, RecordsAndLogsOnlyAChangeThatWasWritten) {
  put("src/a.txt", "one\ntwo\n");
  fs::permissions(dir_ / "src/a.txt", fs::perms(0640));
  EXPECT_EQ(patch_file(args("src/../src/a.txt", "zzz", "y")),
            "Error: `old_string` not found in 'src/../src/a.txt'. No changes made.");
  EXPECT_TRUE(issue().modified_files.get().empty());
  EXPECT_EQ(patch_file(args("src/a.txt", "two", "2")),
            "Successfully performed 1 replacements in 'src/a.txt'.");
  EXPECT_EQ(issue().modified_files.get(), (std::set<std::string>{"src/a.txt"}));
  EXPECT_EQ(meta_of(dir_ / "src/a.txt").mode, 0640U);
  EXPECT_EQ(tool_log(), (std::vector<std::string>{
                            "INFO [TOOL] patch_file('src/../src/a.txt')",
                            "INFO [TOOL] patch_file : Error: `old_string` not found in "
                            "'src/../src/a.txt'. No changes made.",
                            "INFO [TOOL] patch_file('src/a.txt')",
                            "INFO [TOOL] patch_file : Successfully performed 1 replacements in "
                            "'src/a.txt'.",
                        }));
}

TEST_F(PatchFileTest, EntersTheFileIntoTheCheckpointBeforeAnyCheck) {
  const std::string id = create_new_checkpoint();
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(patch_file(args("missing.txt", "a", "b")), "Error: File not found at 'missing.txt'");
  EXPECT_EQ(patch_file(args("folder", "a", "b")),
            "Error: 'folder' is a folder, not a regular file; the edit tools change only regular "
            "files. No changes made.");
  EXPECT_THAT(manifest_of(id), HasSubstr("{\"filepath\": \"missing.txt\", \"is_new\": true}"));
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt"));
}

TEST_F(PatchFileTest, RefusesPathsOutsideTheProjectAndTextThatIsNotUtf8) {
  write_file(outside_ / "x.txt", "abc");
  fs::create_symlink(outside_ / "x.txt", dir_ / "link.txt");
  for (const std::string& path :
       {std::string("../x.txt"), (outside_ / "x.txt").string(), std::string("link.txt")}) {
    EXPECT_EQ(patch_file(args(path, "abc", "X")), "An error occurred during patch_file in '" +
                                                      path + "': " + path +
                                                      " is outside the project root");
  }
  EXPECT_EQ(read_file(outside_ / "x.txt"), "abc");

  put("bad.txt",
      "ab\xff"
      "c");
  EXPECT_EQ(patch_file(args("bad.txt", "a", "b")),
            "An error occurred during patch_file in 'bad.txt': 'utf-8' codec can't decode byte "
            "0xff in position 2: invalid UTF-8");
  EXPECT_EQ(bytes_of("bad.txt"),
            "ab\xff"
            "c");
  EXPECT_THAT(tool_log().back(), StartsWith("ERROR [TOOL] patch_file : An error occurred"));
}

TEST_F(PatchFileTest, AFailedWriteLeavesTheOldFileWhole) {
  const std::string before(100, 'a');
  put("big.txt", before);
  run_with_file_size_limit(150, [] {
    const std::string answer =
        patch_file(args("big.txt", std::string(100, 'a'), std::string(200, 'b')));
    return answer.starts_with("An error occurred during patch_file in 'big.txt': ") ? 0 : 1;
  });
  EXPECT_EQ(bytes_of("big.txt"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

TEST_F(PatchFileTest, ArgumentErrorsAreThrownAndTheToolIsRegistered) {
  EXPECT_THROW(patch_file(json::Json{{"filepath", "f"}, {"old_string", "a"}}),
               std::invalid_argument);
  EXPECT_THROW(patch_file(json::Json{
                   {"filepath", "f"}, {"old_string", "a"}, {"new_string", "b"}, {"count", 1}}),
               std::invalid_argument);
  EXPECT_TRUE(tool_log().empty());
  for (const char* name : {"patch_file", "pattern_substitute", "set_effort_estimate"}) {
    const ai::Tool* tool = ai::tools::TOOL_MAPPING().find(name);
    ASSERT_NE(tool, nullptr) << name;
    EXPECT_FALSE(tool->is_async()) << name;
  }
  // save_file's work runs on a worker too; its entry then tells the user of a refused write.
  const ai::Tool* save = ai::tools::TOOL_MAPPING().find("save_file");
  ASSERT_NE(save, nullptr);
  EXPECT_TRUE(save->is_async());
}

}  // namespace
}  // namespace vilmep::testing
