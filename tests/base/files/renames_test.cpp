// Renaming to a name that must be free, on a file system that takes renameat2's flags and on one
// that refuses them (bindfs, a FUSE file system, mounted as root): the same answers on both.
#include "base/files/renames.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

TEST(RenameNoReplace, PlacesOnlyWhereTheNameIsFreeWhateverTheFileSystem) {
  struct Case {
    std::string what;
    bool folder;  // a folder moves, else a file
    bool taken;   // the new name holds something already
    int error;    // 0 where it moves
  };
  const std::vector<Case> cases = {
      {"a file to a free name", false, false, 0},
      {"a file to a taken name", false, true, EEXIST},
      {"a folder to a free name", true, false, 0},
      {"a folder to an empty folder's name", true, true, EEXIST},
  };
  for (const bool on_fuse : {false, true}) {
    const TempDir dir;
    const fs::path at = dir / "at";
    fs::create_directories(at);
    if (on_fuse) {
      if (::geteuid() != 0) GTEST_SKIP() << "bindfs is mounted as root";
      if (std::system(("bindfs '" + at.string() + "' '" + at.string() + "'").c_str()) != 0)
        GTEST_SKIP() << "bindfs cannot be mounted here";
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (on_fuse ? " on FUSE" : ""));
      fs::remove_all(at / "from");
      fs::remove_all(at / "to");
      if (c.folder) {
        write_file(at / "from/inside", "moved\n");
        if (c.taken) fs::create_directories(at / "to");
      } else {
        write_file(at / "from", "moved\n");
        if (c.taken) write_file(at / "to", "theirs\n");
      }
      const files::UniqueFd folder(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const int answer = files::rename_noreplace(folder.get(), "from", folder.get(), "to");
      const int error = answer == 0 ? 0 : errno;
      EXPECT_EQ(error, c.error);
      if (c.error == 0) {
        EXPECT_FALSE(fs::exists(at / "from"));
        EXPECT_EQ(read_file(c.folder ? at / "to/inside" : at / "to"), "moved\n");
        continue;
      }
      EXPECT_TRUE(fs::exists(at / "from"));
      if (c.folder) {
        EXPECT_TRUE(fs::is_empty(at / "to"));
      } else {
        EXPECT_EQ(read_file(at / "to"), "theirs\n");
      }
    }
    if (on_fuse) ::umount2(at.c_str(), MNT_DETACH);
  }
}

}  // namespace
