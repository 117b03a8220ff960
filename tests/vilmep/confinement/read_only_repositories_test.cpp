// What a confined MCP server, which writes the project without an overlay, may not change there:
// the binds the walk for repositories' folders adds, and where that walk stops early.
#include "vilmep/confinement/read_only_repositories.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class ReadOnlyRepositories : public ::testing::Test {
 protected:
  fs::path project() const { return dir_ / "project"; }
  void SetUp() override { fs::create_directories(project()); }

  TempDir dir_;
  process::Confinement confinement_;
};

// Every repository's folder is bound read-only, at any depth; more than can each be bound, or
// more entries than the walk reads, is a walk cut early, said for the caller to ask first.
TEST_F(ReadOnlyRepositories, EachRepositoryIsBoundAndTooManyCutTheWalk) {
  fs::create_directories(project() / "a/.git");
  fs::create_directories(project() / "b/c/d/.git");
  EXPECT_EQ(keep_repositories_read_only(project(), confinement_, {}), "");
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "a/.git").string()));
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "b/c/d/.git").string()));
  process::Confinement few;
  EXPECT_THAT(keep_repositories_read_only(project(), few, {}, {.max_found = 1}),
              HasSubstr("at more than 1 repositories' folders"));
  process::Confinement short_walk;
  EXPECT_THAT(keep_repositories_read_only(project(), short_walk, {}, {.max_entries = 2}),
              HasSubstr("after 2 entries"));
}

// git's settings files in the project are bound, not the folders on their way (the server's own
// files may lie there), nor one outside the project; git's folder that a `.git` file at the root
// names is bound as a `.git` folder is.
TEST_F(ReadOnlyRepositories, SettingsFilesAndTheFolderAGitFileNamesAreBound) {
  const std::vector<ProtectedFile> own{
      {.path = project() / "tools/git/cfg", .kind = ProtectedKind::kGitSettings},
      {.path = dir_ / "outside/cfg", .kind = ProtectedKind::kGitSettings}};
  write_file(project() / "tools/git/cfg", "[core]\n");
  fs::create_directories(project() / "store/objects");
  fs::create_directories(project() / "store/refs");
  write_file(project() / "store/HEAD", "ref: refs/heads/main\n");
  write_file(project() / ".git", "gitdir: store\n");
  EXPECT_EQ(keep_repositories_read_only(project(), confinement_, own), "");
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "tools/git/cfg").string()));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((project() / "tools").string())));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((project() / "tools/git").string())));
  EXPECT_THAT(confinement_.read_folders, Not(Contains((dir_ / "outside/cfg").string())));
  EXPECT_THAT(confinement_.read_folders, Contains((project() / ".git").string()));
  EXPECT_THAT(confinement_.read_folders, Contains((project() / "store").string()));
}

}  // namespace
}  // namespace vilmep::testing
