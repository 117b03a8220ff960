// The walls of a command that writes the project directly, without bubblewrap: what before() makes
// read-only, and what after() takes back of what "the command" (the test, between the two) made.
#include "vilmep/confinement/direct_writes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_files.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class DirectWritesTest : public ::testing::Test {
 protected:
  fs::path project() const { return dir_ / "project"; }
  void SetUp() override { fs::create_directories(project()); }
  // The file times' clock moves on by a tick at least.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  TempDir dir_;
  process::Confinement confinement_;
};

// A walk cut early leaves the user's repositories it did not reach where they are: only one made
// after the command began is taken back, and the cut is told, for the caller to ask first.
TEST_F(DirectWritesTest, ARepositoryTheCutWalkDidNotReachStays) {
  fs::create_directories(project() / "x/y/.git/objects");
  write_file(project() / "x/y/.git/HEAD", "ref: refs/heads/main\n");
  tick();
  const DirectWrites guard = DirectWrites::before(project(), confinement_, {}, {.max_entries = 2});
  EXPECT_THAT(guard.cut(), HasSubstr("after 2 entries"));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((project() / "x/y/.git").string())));
  tick();
  fs::create_directories(project() / ".git/objects");  // at the root: the walk after reaches it
  const std::string lines = guard.after();
  EXPECT_EQ(read_file(project() / "x/y/.git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_THAT(lines, Not(HasSubstr("x/y/.git")));
  EXPECT_THAT(lines, HasSubstr("one it did not reach was not kept read-only"));
  struct statx status {};
  if (::statx(AT_FDCWD, project().c_str(), 0, STATX_BTIME, &status) == 0 &&
      (status.stx_mask & STATX_BTIME) != 0) {
    EXPECT_FALSE(fs::exists(project() / ".git"));
    EXPECT_THAT(lines, HasSubstr("  - .git"));
  }
}

// Too many repositories to bind each is a walk cut early, as too many entries is.
TEST_F(DirectWritesTest, TooManyRepositoriesCutTheWalk) {
  fs::create_directories(project() / "a/.git");
  fs::create_directories(project() / "b/.git");
  EXPECT_EQ(DirectWrites::before(project(), confinement_, {}).cut(), "");
  process::Confinement other;
  EXPECT_THAT(DirectWrites::before(project(), other, {}, {.max_found = 1}).cut(),
              HasSubstr("at more than 1 repositories' folders"));
}

// The folders on the way to a settings file in the project stay writable and the command's own
// files in them stay; the settings file it made is taken back, as is a link put on the way.
TEST_F(DirectWritesTest, OnlyTheSettingsFilesAreKeptNotTheFoldersOnTheirWay) {
  const std::vector<ProtectedFile> own{
      {.path = project() / "tools/git/cfg", .kind = ProtectedKind::kGitSettings},
      {.path = project() / "conf/git/cfg", .kind = ProtectedKind::kGitSettings},
      {.path = dir_ / "outside/cfg", .kind = ProtectedKind::kGitSettings}};
  write_file(project() / "tools/git/cfg", "[core]\n");
  const DirectWrites guard = DirectWrites::before(project(), confinement_, own);
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "tools/git/cfg").string()));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((project() / "tools").string())));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((project() / "tools/git").string())));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((dir_ / "outside/cfg").string())));
  write_file(project() / "tools/build.sh", "make\n");
  write_file(project() / "conf/git/cfg", "[core]\n\tfsmonitor = touch planted\n");
  write_file(project() / "conf/notes.txt", "mine\n");
  const std::string lines = guard.after();
  EXPECT_EQ(read_file(project() / "tools/build.sh"), "make\n");
  EXPECT_EQ(read_file(project() / "conf/notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(project() / "conf/git/cfg"));
  EXPECT_THAT(lines, HasSubstr("  - conf/git/cfg"));
  EXPECT_THAT(lines, Not(HasSubstr("  - conf\n")));
  EXPECT_THAT(lines, Not(HasSubstr("tools")));

  // A link put on the way is taken back, and nothing below it is looked for.
  process::Confinement next;
  const DirectWrites again = DirectWrites::before(project(), next, own);
  fs::remove_all(project() / "conf");
  fs::create_directories(dir_ / "elsewhere/git");
  fs::create_directory_symlink(dir_ / "elsewhere", project() / "conf");
  const std::string relinked = again.after();
  EXPECT_FALSE(fs::exists(fs::symlink_status(project() / "conf")));
  EXPECT_THAT(relinked, HasSubstr("  - conf"));
  EXPECT_THAT(relinked, Not(HasSubstr("could not be taken back")));
}

// One that cannot be taken back (here a mount point) is named in the answer, and the others after
// it are still taken back.
TEST_F(DirectWritesTest, WhatCannotBeTakenBackIsSaidAndTheRestIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  const DirectWrites guard = DirectWrites::before(project(), confinement_, {});
  Mounted mounted;
  if (const std::string why = onto_tmpfs(project() / "a/.git", mounted); !why.empty())
    GTEST_SKIP() << why;
  fs::create_directories(project() / "b/.git");
  const std::string lines = guard.after();
  EXPECT_TRUE(fs::exists(project() / "a/.git"));
  EXPECT_FALSE(fs::exists(project() / "b/.git"));
  EXPECT_THAT(lines, HasSubstr("Taken back after it"));
  EXPECT_THAT(lines, HasSubstr("  - b/.git"));
  EXPECT_THAT(lines, HasSubstr("could not be taken back: remove each before running git there:\n"
                               "  - a/.git ("));
}

// git's folder that a `.git` file at the root names inside the project is read-only, as a `.git`
// folder is.
TEST_F(DirectWritesTest, TheGitFolderAGitFileNamesIsKept) {
  fs::create_directories(project() / "store/objects");
  fs::create_directories(project() / "store/refs");
  write_file(project() / "store/HEAD", "ref: refs/heads/main\n");
  write_file(project() / ".git", "gitdir: store\n");
  DirectWrites::before(project(), confinement_, {});
  EXPECT_THAT(confinement_.read_folders, Contains((project() / ".git").string()));
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "store").string()));
}

}  // namespace
}  // namespace vilmep::testing
