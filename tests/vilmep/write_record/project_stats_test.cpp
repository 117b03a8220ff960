// The project's status at a goal's start: every entry, read by several threads in a project with
// many folders; the program's folder left out, a repository's folder and a link recorded but
// never entered; a bound or an unreadable folder leaves what it hides unknown. And the record of
// the moment a confined command begins, which reads nothing then and judges each entry asked
// about later by itself and its folders.
#include "vilmep/write_record/project_stats.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/session/own_folder_changes.hpp"

#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::ProjectStats;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// A project of 12 folders, each with a folder of its own, 3 files in each; a repository (and one
// spelt `.GIT`, which a file system that folds case takes for one), the
// program's folder, a link to a folder and a `.vilmep` below the root. Answers every path the
// status must hold.
std::set<std::string> fill(const fs::path& root) {
  std::set<std::string> expected;
  for (int d = 0; d < 12; ++d) {
    const std::string folder = "d" + std::to_string(d);
    expected.insert({folder, folder + "/inner"});
    for (int f = 0; f < 3; ++f) {
      for (const std::string& file :
           {folder + "/f" + std::to_string(f), folder + "/inner/g" + std::to_string(f)}) {
        write_file(root / file, file);
        expected.insert(file);
      }
    }
  }
  write_file(root / ".git/config", "[core]\n");
  write_file(root / "d2/.GIT/config", "[core]\n");
  write_file(root / ".vilmep/runs/x", "x");
  write_file(root / "d0/.vilmep", "not the program's");
  fs::create_directory_symlink("d1", root / "link");
  expected.insert({".git", "d2/.GIT", "d0/.vilmep", "link"});
  return expected;
}

files::UniqueFd open_folder(const fs::path& path) {
  return files::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::set<std::string> recorded(const ProjectStats& stats) {
  std::set<std::string> paths;
  for (const auto& [path, identity] : stats.entries())
    paths.insert(path);
  return paths;
}

TEST(ProjectStatsTest, EveryEntryIsRecordedOnceAndWhatIsNotEnteredIsUnknown) {
  const TempDir dir;
  const std::set<std::string> expected = fill(dir.path());
  const files::UniqueFd root = open_folder(dir.path());
  for (int round = 0; round < 5; ++round) {
    const ProjectStats stats = ProjectStats::take(root.get());
    ASSERT_EQ(recorded(stats), expected) << round;
    EXPECT_TRUE(stats.complete());
  }
  const ProjectStats stats = ProjectStats::take(root.get());
  EXPECT_TRUE(S_ISLNK(stats.at("link")->mode));
  struct stat status {};
  ASSERT_EQ(::lstat((dir.path() / "d7/inner/g2").c_str(), &status), 0);
  EXPECT_EQ(stats.at("d7/inner/g2"), vilmep::EntryIdentity::of(status));
  // A folder read whole tells of what it did not hold, and nothing lies below what is no folder;
  // a repository's folder was never entered.
  EXPECT_TRUE(stats.known("d7/inner/absent"));
  EXPECT_TRUE(stats.known("absent"));
  EXPECT_TRUE(stats.known("link/f0"));
  EXPECT_FALSE(stats.at("link/f0"));
  EXPECT_FALSE(stats.known(".git/config"));
}

TEST(ProjectStatsTest, ABoundOrAnUnreadableFolderLeavesTheRecordIncomplete) {
  const TempDir dir;
  fill(dir.path());
  const files::UniqueFd root = open_folder(dir.path());
  const ProjectStats bounded = ProjectStats::take(root.get(), 10);
  EXPECT_FALSE(bounded.complete());
  EXPECT_LE(bounded.entries().size(), 10u);

  ::chmod((dir.path() / "d5/inner").c_str(), 0);
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ::lchown(entry.path().c_str(), 65534, 65534);
    ::chown(dir.path().c_str(), 65534, 65534);
  }
  vilmep::testing::run_unprivileged(
      [&] {
        const ProjectStats stats = ProjectStats::take(root.get());
        if (stats.complete()) return 1;
        if (stats.known("d5/inner/g0") || stats.at("d5/inner/g0")) return 2;
        if (!stats.known("d5/inner") || !stats.known("d6/inner/g0")) return 3;
        if (!stats.at("d6/inner/g0")) return 4;
        return 0;
      },
      "1: complete, 2: the unreadable folder's file is known, 3: what was read is unknown, "
      "4: a readable file is missing");
}

// Each entry asked about after the moment is judged by itself: changed when anything was done
// to it since, or to its name in its folder, whoever did it; a name absent now was absent then
// only where its folder's names did not change since, but for this process's own changes.
TEST(ProjectStatsTest, ARecordOfAMomentJudgesEachEntryByItself) {
  const TempDir dir;
  const fs::path root = dir.path();
  for (const char* name : {"same", "written", "chmodded", "folder/kept", "folder/removed",
                           "quiet/kept", "names/renamed_over", "names/linked", "names/gone",
                           "names/inner/kept", "elsewhere/moved/old", "own/kept", "own/replaced",
                           "failed/kept", "failed/gone", "file_on_the_way"})
    write_file(root / name, name);
  fs::create_directories(root / "scratch");
  const files::UniqueFd root_fd = open_folder(root);
  const files::UniqueFd scratch = open_folder(root / "scratch");
  write_file(root / "just_before", "written just before the moment");
  const ProjectStats before = ProjectStats::since_now(root_fd.get(), scratch.get());
  EXPECT_TRUE(before.of_a_moment());
  EXPECT_TRUE(fs::is_empty(root / "scratch"));
  write_file(root / "written", "new");
  fs::permissions(root / "chmodded", fs::perms(0600));
  fs::remove(root / "folder/removed");
  write_file(root / "folder/new", "n");
  write_file(root / "names/replacement", "r");
  fs::rename(root / "names/replacement", root / "names/renamed_over");
  fs::create_hard_link(root / "names/linked", root / "names/second_name");
  fs::remove(root / "names/gone");
  write_file(root / "names/inner/new", "n");
  fs::rename(root / "elsewhere/moved", root / "names/moved");
  {
    // This process's own change of "own/replaced": the other names of "own" are as they were.
    const files::UniqueFd own = open_folder(root / "own");
    ASSERT_EQ(vilmep::change_own_folder(own.get(), "replaced",
                                        [&] { return ::unlinkat(own.get(), "replaced", 0); }),
              0);
  }
  {
    // A call of this process's that failed, while someone else removed "failed/gone".
    const files::UniqueFd failed = open_folder(root / "failed");
    ASSERT_NE(vilmep::change_own_folder(failed.get(), "kept",
                                        [&] {
                                          fs::remove(root / "failed/gone");
                                          return ::mkdirat(failed.get(), "kept", 0700);
                                        }),
              0);
  }
  const struct {
    const char* path;
    bool unchanged;  // now what it was then (absent then and now included)
  } cases[] = {
      {"same", true},
      {"just_before", true},
      {"written", false},
      {"chmodded", false},
      {"never", true},
      {"folder/kept", true},
      {"folder/new", false},
      {"folder/removed", false},
      {"folder/never", false},
      {"quiet/kept", true},
      {"quiet/never", true},
      {"quiet/none/deeper", true},
      {"file_on_the_way/x", true},
      {"names/renamed_over", false},
      {"names/linked", false},
      {"names/gone", false},
      {"names/moved/old", false},
      // Its folder's names changed, and so did its folder's folder's: it may have been moved in.
      {"names/inner/kept", false},
      {"own/kept", true},
      {"own/never", true},
      {"own/replaced", false},
      {"failed/gone", false},
      {"failed/never", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(before.known(c.path)) << c.path;
    EXPECT_EQ(before.unchanged(root_fd.get(), c.path), c.unchanged) << c.path;
  }
  // A folder is the one it was though what it holds changed; its mode then is not known.
  const std::optional<vilmep::EntryIdentity> folder = before.at("folder");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->inode, vilmep::entry_identity(root_fd.get(), "folder")->inode);
  EXPECT_TRUE(folder->changed);
  EXPECT_FALSE(before.at("quiet")->changed);
  std::set<std::string> listed, changed;
  for (const auto& [path, identity] : before.below("folder")) {
    listed.insert(path);
    if (identity != vilmep::entry_identity(root_fd.get(), path)) changed.insert(path);
  }
  EXPECT_EQ(listed, (std::set<std::string>{"folder/kept", "folder/new"}));
  EXPECT_EQ(changed, (std::set<std::string>{"folder/new"}));
}

}  // namespace
