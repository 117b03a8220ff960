#include "vilmep/ai/tools/save_file.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/loop.hpp"

#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/view_file.hpp"
#include "vilmep/checkpoints/file_versions.hpp"

#include "tests/support/fake_terminal_app.hpp"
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

class SaveFileTest : public FileToolTest {
 protected:
  // The model reads the file, as the goal's tools see it.
  void read_by_goal(const std::string& path) {
    ai::tools::view_file(json::Json{{"filepath", path}});
  }
};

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
  read_by_goal("a.txt");
  EXPECT_EQ(save_file(save_args("a.txt", "new\n")), "Successfully wrote to file: a.txt");
  EXPECT_EQ(bytes_of("a.txt"), "new\r\n");
  EXPECT_EQ(meta_of(dir_ / "a.txt").mode, 0600U);
  EXPECT_EQ(read_file(checkpoint_dir(id) / "files/a.txt"), "old\r\n");
  EXPECT_EQ(issue().line_change_count.get(), 2);
}

TEST_F(SaveFileTest, WritesThroughALinkToItsTargetInsideTheProject) {
  put("real.txt", "old");
  fs::create_symlink("real.txt", dir_ / "alias.txt");
  read_by_goal("real.txt");
  EXPECT_EQ(save_file(save_args("alias.txt", "new")), "Successfully wrote to file: alias.txt");
  EXPECT_EQ(bytes_of("real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(dir_ / "alias.txt"));
}

TEST_F(SaveFileTest, FailuresAreAnsweredAndLeaveFilesAsTheyWere) {
  put("bad.txt", "\xc3(");
  // As if read in a way view_file does not offer: the write itself refuses the bytes.
  const ProjectFile bad = ProjectFile::locate("bad.txt");
  note_file_read(bad, current_version(bad));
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

// With the home folder as the project, the user's saved sign-in is neither shown to the model
// nor rewritten by it.
TEST_F(SaveFileTest, TheUsersOwnSettingsAreNeverReadOrWritten) {
  ScopedEnv env;
  env.set("HOME", dir_.path().string());
  const std::string held = R"({"login": {"token": "secret-token"}})";
  put(".vilmep.json", held);
  const std::string refused =
      ".vilmep.json is the user's own settings file, which the tools "
      "never read or write";
  EXPECT_EQ(ai::tools::view_file(json::Json{{"filepath", ".vilmep.json"}}, {}),
            "Error getting file contents: " + refused);
  EXPECT_EQ(save_file(save_args(".vilmep.json", "{}")),
            "Error writing to file '.vilmep.json': " + refused);
  EXPECT_EQ(bytes_of(".vilmep.json"), held);
  EXPECT_TRUE(issue().modified_files.get().empty());
}

TEST_F(SaveFileTest, AFailedWriteLeavesTheOldFileWhole) {
  put("keep.txt", "old content\n");
  read_by_goal("keep.txt");
  run_with_file_size_limit(100, [] {
    const std::string answer = save_file(save_args("keep.txt", std::string(500, 'n')));
    return answer.starts_with("Error writing to file 'keep.txt': ") ? 0 : 1;
  });
  EXPECT_EQ(bytes_of("keep.txt"), "old content\n");
}

TEST_F(SaveFileTest, AFileChangedSinceTheGoalReadItIsNotReplaced) {
  // The goal reads api.py; the user saves a line in it meanwhile; the model then writes the whole
  // file from its earlier view.
  struct Case {
    std::string name;
    bool read_first;
    bool changed_after_read;
    bool written;
  };
  const std::string refused_changed =
      "Error writing to file 'api.py': the file changed since you last read it (someone saved it "
      "meanwhile, or a command changed it); read it again with view_file, then write your change "
      "into what it holds now. Nothing was written.";
  const std::vector<Case> cases = {
      {"read, then written", true, false, true},
      {"read, changed by another writer, then written", true, true, false},
      {"never read: the goal's to replace, its copy checkpointed first", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue() = Issue{};
    put("api.py", "def get():\n    pass\n");
    if (c.read_first) read_by_goal("api.py");
    if (c.changed_after_read) put("api.py", "def get():\n    pass\n# the user's line\n");
    const std::string before = bytes_of("api.py");
    const std::string answer = save_file(save_args("api.py", "def get():\n    return 1\n"));
    if (c.written) {
      EXPECT_EQ(answer, "Successfully wrote to file: api.py");
      EXPECT_EQ(bytes_of("api.py"), "def get():\n    return 1\n");
    } else {
      EXPECT_EQ(answer, refused_changed);
      EXPECT_EQ(bytes_of("api.py"), before) << "the other writer's line stays";
      EXPECT_TRUE(issue().modified_files.get().empty());
    }
  }
}

TEST_F(SaveFileTest, TheGoalsOwnWritesAndFreshReadsCountAsSeen) {
  // A file the goal created may be replaced again; after another writer's change neither a whole
  // write nor a patch lands until the model reads the file again.
  EXPECT_EQ(save_file(save_args("new.py", "a\n")), "Successfully wrote to file: new.py");
  EXPECT_EQ(save_file(save_args("new.py", "b\n")), "Successfully wrote to file: new.py");
  put("new.py", "b\nthe user's line\n");
  const json::Json patch{{"filepath", "new.py"}, {"old_string", "b\n"}, {"new_string", "c\n"}};
  EXPECT_THAT(ai::tools::patch_file(patch), HasSubstr("changed since you last read it"));
  EXPECT_THAT(save_file(save_args("new.py", "d\n")),
              HasSubstr("the file changed since you last read it"));
  EXPECT_EQ(bytes_of("new.py"), "b\nthe user's line\n");
  read_by_goal("new.py");
  EXPECT_EQ(ai::tools::patch_file(patch), "Successfully performed 1 replacements in 'new.py'.");
  EXPECT_EQ(bytes_of("new.py"), "c\nthe user's line\n");
  EXPECT_EQ(save_file(save_args("new.py", "d\n")), "Successfully wrote to file: new.py");
}

TEST_F(SaveFileTest, TheRegistryEntryTellsTheUserOfARefusedWrite) {
  put("api.py", "first\n");
  read_by_goal("api.py");
  put("api.py", "user\n");
  FakeTerminalApp app;
  session_.store.tui = &app;
  const json::Json args = save_args("api.py", "model\n");
  ai::RequestContext context;
  const std::string answer = aio::run(
      std::get<ai::AsyncToolFunction>(ai::tools::save_file_tool().function)(args, context));
  session_.store.tui = nullptr;
  EXPECT_THAT(answer, StartsWith("Error writing to file 'api.py': "));
  ASSERT_EQ(app.printed.size(), 1u);
  EXPECT_EQ(app.printed[0].style, "yellow");
  EXPECT_THAT(app.printed[0].text, HasSubstr("Not overwriting api.py"));
  EXPECT_EQ(bytes_of("api.py"), "user\n");
}

}  // namespace
}  // namespace vilmep::testing
