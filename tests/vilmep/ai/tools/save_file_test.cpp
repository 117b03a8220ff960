#include "vilmep/ai/tools/save_file.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ai::tools::save_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json::Json save_args(const std::string& path, const std::string& contents) {
  return json::Json{{"filepath", path}, {"contents", contents}};
}

class SaveFileTest : public FileToolTest {};

TEST_F(SaveFileTest, CreatesFoldersAndWritesTheContentsByteForByte) {
  struct Case {
    std::string path;
    std::string contents;
  };
  const std::vector<Case> cases = {
      {"new/deep/f.txt", "x\r\ny\n"},  // CR LF stays as given
      {"./new/deep/f.txt", ""},        // an empty file
      {"top.md", "\u00e9t\u00e9\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_file(save_args(c.path, c.contents)), "Successfully wrote to file: " + c.path);
    EXPECT_EQ(bytes_of(c.path), c.contents) << c.path;
  }
  EXPECT_EQ(issue().modified_files.get(),
            (std::set<std::string>{"new/deep/f.txt", "./new/deep/f.txt", "top.md"}));
  EXPECT_EQ(tool_log().front(), "INFO [TOOL] save_file('new/deep/f.txt')");
  EXPECT_EQ(tool_log()[1], "INFO [TOOL] save_file : Successfully wrote to file: new/deep/f.txt");
}

TEST_F(SaveFileTest, ReplacesAnExistingFileKeepingItsModeAndCheckpointsItFirst) {
  put("a.txt", "old\r\n");
  fs::permissions(dir_ / "a.txt", fs::perms(0600));
  const std::string id = create_new_checkpoint();
  EXPECT_EQ(save_file(save_args("a.txt", "new\n")), "Successfully wrote to file: a.txt");
  EXPECT_EQ(bytes_of("a.txt"), "new\n");
  EXPECT_EQ(meta_of(dir_ / "a.txt").mode, 0600U);
  EXPECT_EQ(read_file(checkpoint_dir(id) / "files/a.txt"), "old\r\n");
  EXPECT_EQ(issue().line_change_count.get(), 2);
}

TEST_F(SaveFileTest, WritesThroughALinkToItsTargetInsideTheProject) {
  put("real.txt", "old");
  fs::create_symlink("real.txt", dir_ / "alias.txt");
  EXPECT_EQ(save_file(save_args("alias.txt", "new")), "Successfully wrote to file: alias.txt");
  EXPECT_EQ(bytes_of("real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "alias.txt"));
}

TEST_F(SaveFileTest, FailuresAreAnsweredAndLeaveFilesAsTheyWere) {
  put("bad.txt", "\xc3(");
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(save_file(save_args("bad.txt", "x")),
            "Error writing to file 'bad.txt': 'utf-8' codec can't decode byte 0xc3 in position "
            "0: invalid UTF-8");
  EXPECT_EQ(bytes_of("bad.txt"), "\xc3(");
  EXPECT_THAT(save_file(save_args("folder", "x")), StartsWith("Error writing to file 'folder': "));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
  EXPECT_EQ(save_file(save_args("../escape/x.txt", "x")),
            "Error writing to file '../escape/x.txt': ../escape/x.txt is outside the project root");
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
  EXPECT_TRUE(issue().modified_files.get().empty());
  EXPECT_THROW(save_file(json::Json{{"filepath", "a"}}), std::invalid_argument);
}

TEST_F(SaveFileTest, AFailedWriteLeavesTheOldFileWhole) {
  put("keep.txt", "old content\n");
  run_with_file_size_limit(100, [] {
    const std::string answer = save_file(save_args("keep.txt", std::string(500, 'n')));
    return answer.starts_with("Error writing to file 'keep.txt': ") ? 0 : 1;
  });
  EXPECT_EQ(bytes_of("keep.txt"), "old content\n");
}

}  // namespace
}  // namespace vilmep::testing
