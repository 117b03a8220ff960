// The program's own files in a project that holds links out, named pipes, devices and huge
// files where they belong: each is refused with a plain text, nothing is made or read outside,
// and nothing blocks.
#include "vilmep/session/own_files.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/sqlite/folder_file.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

class OwnFilesTest : public ::testing::Test {
 protected:
  std::size_t outside_entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(outside_.path()), {}));
  }
  void make_sparse(const fs::path& path, off_t size) const {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  }

  TempDir root_;
  TempDir outside_;
};

// .vilmep, the database or one of its companions as a link that leads out, or as something that
// is not a real folder or file: readers and writers refuse it, and nothing appears outside.
TEST_F(OwnFilesTest, TheIndexDatabaseIsUsedOnlyAsARealFileInARealFolder) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& root, const fs::path& outside)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {".vilmep links out",
       [](const fs::path& r, const fs::path& o) { fs::create_directory_symlink(o, r / ".vilmep"); },
       "`.vilmep` is a symbolic link, not a real folder inside the project"},
      {".vilmep is a pipe",
       [](const fs::path& r, const fs::path&) { ::mkfifo((r / ".vilmep").c_str(), 0600); },
       "`.vilmep` is a named pipe, not a real folder inside the project"},
      {"the database links out",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directory(r / ".vilmep");
         fs::create_symlink(o / "db", r / ".vilmep/codebase_index.sqlite");
       },
       "`.vilmep/codebase_index.sqlite` is a symbolic link, not a real file inside the project"},
      {"the write-ahead log links out",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directory(r / ".vilmep");
         fs::create_symlink(o / "wal", r / ".vilmep/codebase_index.sqlite-wal");
       },
       "`.vilmep/codebase_index.sqlite-wal` is a symbolic link, not a real file inside the "
       "project"},
      {"the database is a folder",
       [](const fs::path& r, const fs::path&) {
         fs::create_directories(r / ".vilmep/codebase_index.sqlite");
       },
       "`.vilmep/codebase_index.sqlite` is a folder, not a real file inside the project"},
      {"the database is a hard link of a file outside",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directory(r / ".vilmep");
         write_file(o / "db", "");
         fs::create_hard_link(o / "db", r / ".vilmep/codebase_index.sqlite");
       },
       "`.vilmep/codebase_index.sqlite` has 2 hard links (another name of the same file may lie "
       "outside the project), so vilmep does not use it."},
      {"the shared-memory file is a hard link of a file outside",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directory(r / ".vilmep");
         write_file(o / "shm", "");
         fs::create_hard_link(o / "shm", r / ".vilmep/codebase_index.sqlite-shm");
       },
       "`.vilmep/codebase_index.sqlite-shm` has 2 hard links"},
      {".vilmep is writable by every user",
       [](const fs::path& r, const fs::path&) {
         fs::create_directory(r / ".vilmep");
         fs::permissions(r / ".vilmep", fs::perms::all);
       },
       "`.vilmep` can be written by every user (mode 0777), so vilmep does not use it. Make it "
       "yours alone (chmod go-w .vilmep) and try again."},
      {".vilmep is writable by its group",
       [](const fs::path& r, const fs::path&) {
         fs::create_directory(r / ".vilmep");
         fs::permissions(r / ".vilmep", fs::perms::group_write, fs::perm_options::add);
       },
       "`.vilmep` can be written by its group (mode 0775), so vilmep does not use it. Make it "
       "yours alone (chmod go-w .vilmep) and try again."},
      {"the database is writable by every user",
       [](const fs::path& r, const fs::path&) {
         fs::create_directory(r / ".vilmep");
         write_file(r / ".vilmep/codebase_index.sqlite", "");
         fs::permissions(r / ".vilmep/codebase_index.sqlite", fs::perms::all);
       },
       "`.vilmep/codebase_index.sqlite` can be written by every user (mode 0777)"},
      {"the rollback journal is a hard link of a file outside",
       [](const fs::path& r, const fs::path& o) {
         fs::create_directory(r / ".vilmep");
         write_file(o / "journal", "");
         fs::create_hard_link(o / "journal", r / ".vilmep/codebase_index.sqlite-journal");
       },
       "`.vilmep/codebase_index.sqlite-journal` has 2 hard links"},
  };
  for (const Case& c : cases) {
    TempDir root;
    TempDir outside;
    c.arrange(root.path(), outside.path());
    const auto outside_before = std::distance(fs::directory_iterator(outside.path()), {});
    for (const auto& use : std::vector<std::function<void()>>{
             [&] { existing_index_database(root.path()); },
             [&] { index_database(root.path()); },
         }) {
      try {
        use();
        ADD_FAILURE() << c.what << ": accepted";
      } catch (const OwnFileError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, c.expected.size()), c.expected) << c.what;
      }
    }
    EXPECT_EQ(own_files_problem(root.path()).value_or("").substr(0, c.expected.size()), c.expected)
        << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), {}), outside_before) << c.what;
  }
}

// A `.vilmep` that another user owns could hold anything that user put there.
TEST_F(OwnFilesTest, AVilmepFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  fs::create_directory(root_ / ".vilmep");
  ASSERT_EQ(::chown((root_ / ".vilmep").c_str(), 65534, 65534), 0);
  const std::string expected =
      "`.vilmep` belongs to another user (uid 65534), so vilmep does not use it.";
  EXPECT_EQ(own_files_problem(root_.path()).value_or("").substr(0, expected.size()), expected);
  EXPECT_THROW(make_own_folder(root_.path(), ".vilmep/checkpoints"), OwnFileError);
  EXPECT_THROW(open_own_folder(root_.path(), ".vilmep", /*create=*/false), OwnFileError);
  EXPECT_FALSE(fs::exists(root_ / ".vilmep/checkpoints"));
}

// vilmep makes its folder closed to others whatever the umask, and accepts it then.
TEST_F(OwnFilesTest, TheFolderVilmepMakesIsNotWritableByOthers) {
  const mode_t old = ::umask(0);
  make_own_folder(root_.path(), ".vilmep/checkpoints");
  ::umask(old);
  EXPECT_EQ(fs::status(root_ / ".vilmep").permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(own_files_problem(root_.path()), std::nullopt);
}

// The program's own settings files with a second name elsewhere are not read; a project's ignore
// file is the project's and is.
TEST_F(OwnFilesTest, OwnSettingsFilesWithOtherHardLinksAreRefused) {
  write_file(outside_ / "rc", "{}");
  fs::create_hard_link(outside_ / "rc", root_ / ".vilmeprc");
  fs::create_directory(root_ / ".vilmep");
  fs::create_hard_link(outside_ / "rc", root_ / ".vilmep/mcp.json");
  fs::create_hard_link(outside_ / "rc", root_ / ".gitignore");
  for (const std::string path : {".vilmeprc", ".vilmep/mcp.json"}) {
    try {
      read_settings_file(root_.path(), path);
      ADD_FAILURE() << path << ": read";
    } catch (const OwnFileError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          "`" + path +
              "` has 4 hard links (another name of the same file may lie outside "
              "the project), so vilmep does not use it. Remove it (vilmep makes a new one) and "
              "try again.");
    }
  }
  EXPECT_EQ(read_settings_file(root_.path(), ".gitignore"), "{}");
}

// The database is named inside the `.vilmep` folder that was opened and checked.
TEST_F(OwnFilesTest, AnAbsentOrRealIndexIsAccepted) {
  EXPECT_FALSE(existing_index_database(root_.path()).has_value());
  EXPECT_EQ(own_files_problem(root_.path()), std::nullopt);
  const auto is_the_own_folder = [this](const sqlite::FolderFile& db) {
    struct stat held {};
    struct stat named {};
    return ::fstat(db.folder->get(), &held) == 0 &&
           ::lstat((root_ / ".vilmep").c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           db.name == "codebase_index.sqlite" && db.shown == ".vilmep/codebase_index.sqlite";
  };
  EXPECT_TRUE(is_the_own_folder(index_database(root_.path())));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".vilmep")));
  write_file(root_ / ".vilmep/codebase_index.sqlite", "");
  const std::optional<sqlite::FolderFile> found = existing_index_database(root_.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(is_the_own_folder(*found));
}

// Files in `.vilmep` that others could have written are neither read nor kept: a read is refused
// with the reason, a write replaces the file by one that is the user's alone.
TEST_F(OwnFilesTest, OwnFilesOthersCanWriteAreRefusedAndRewrittenAsTheUsersAlone) {
  make_own_folder(root_.path(), ".vilmep");
  write_file(root_ / ".vilmep/mcp.json", "{}");
  fs::permissions(root_ / ".vilmep/mcp.json", fs::perms::group_write, fs::perm_options::add);
  try {
    read_settings_file(root_.path(), ".vilmep/mcp.json");
    ADD_FAILURE() << "read";
  } catch (const OwnFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "`.vilmep/mcp.json` can be written by its group (mode 0664), so vilmep does not use "
              "it. Make it yours alone (chmod go-w .vilmep/mcp.json) and try again.");
  }
  write_file(root_ / ".vilmep/last_goal.md", "old");
  fs::permissions(root_ / ".vilmep/last_goal.md", fs::perms::all);
  write_own_file(root_.path(), ".vilmep/last_goal.md", "new");
  EXPECT_EQ(read_settings_file(root_.path(), ".vilmep/last_goal.md"), "new");
  EXPECT_EQ(fs::status(root_ / ".vilmep/last_goal.md").permissions() &
                (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
}

TEST_F(OwnFilesTest, OwnFoldersAreMadeOnlyAsRealFoldersInside) {
  fs::create_directory_symlink(outside_.path(), root_ / ".vilmep");
  EXPECT_THROW(make_own_folder(root_.path(), ".vilmep/checkpoints"), OwnFileError);
  EXPECT_EQ(outside_entries(), 0u);
  fs::remove(root_ / ".vilmep");
  make_own_folder(root_.path(), ".vilmep/checkpoints");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / ".vilmep/checkpoints")));
}

// vilmep's folder holds a .gitignore of its own, so that git lists nothing of it in a project
// with no .gitignore: written when vilmep makes the folder, and given to one made earlier
// without it; one that is there is kept as it is, and nothing is written through a link.
TEST_F(OwnFilesTest, GitListsNothingOfTheOwnFolder) {
  GitSandbox git;
  const auto untracked = [&] {
    return git.run(root_.path(), {"status", "--porcelain", "--untracked-files=all"});
  };
  git.init(root_.path());
  write_own_file(root_.path(), ".vilmep/last_goal.md", "goal");
  EXPECT_EQ(read_file(root_ / ".vilmep/.gitignore"), "*\n");
  EXPECT_EQ(untracked(), "");

  fs::remove_all(root_ / ".vilmep");
  write_file(root_ / ".vilmep/checkpoints/a/files/x.py", "old");
  EXPECT_NE(untracked(), "") << "control: an earlier folder without its .gitignore is listed";
  keep_own_folder_out_of_git(root_.path());
  EXPECT_EQ(untracked(), "");

  write_file(root_ / ".vilmep/.gitignore", "mine\n");
  keep_own_folder_out_of_git(root_.path());
  make_own_folder(root_.path(), ".vilmep/runs");
  EXPECT_EQ(read_file(root_ / ".vilmep/.gitignore"), "mine\n");

  fs::remove_all(root_ / ".vilmep");
  fs::create_directory_symlink(outside_.path(), root_ / ".vilmep");
  keep_own_folder_out_of_git(root_.path());
  EXPECT_EQ(outside_entries(), 0u);
}

// Settings and ignore files: a pipe is refused without waiting for a writer, a link to a device
// or out of the project is not followed, and a 1 GiB file is refused before it is read.
TEST_F(OwnFilesTest, SettingsFilesAreReadOnlyAsSmallRegularFilesInside) {
  ASSERT_EQ(::mkfifo((root_ / ".gitignore").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / ".vilmeprc");
  write_file(outside_ / "secret", "x");
  fs::create_symlink(outside_ / "secret", root_ / "out.txt");
  make_sparse(root_ / "huge", off_t{1} << 30);
  write_file(root_ / "ok", "pattern\n");
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {".gitignore",
       "`.gitignore` is a named pipe, not a regular file, so vilmep does not read it."},
      {".vilmeprc",
       "`.vilmeprc` is a link that leads outside the project, so vilmep does not read it."},
      {"out.txt",
       "`out.txt` is a link that leads outside the project, so vilmep does not read it."},
      {"huge", "`huge` is larger than 4 MiB, so vilmep does not read it."},
      {(outside_ / "pipe").string(),
       "`" + (outside_ / "pipe").string() +
           "` is a named pipe, not a regular file, so vilmep does not read it."},
  };
  ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
  for (const Case& c : cases) {
    try {
      read_settings_file(root_.path(), c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const OwnFileError& e) {
      EXPECT_EQ(e.what(), c.expected) << c.path;
    }
  }
  EXPECT_EQ(read_settings_file(root_.path(), "ok"), "pattern\n");
}

}  // namespace
}  // namespace vilmep::testing
