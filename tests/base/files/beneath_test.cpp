/*
 * Checks file operations that start at an open folder's descriptor and must not leave that folder.
 * Most tests build a tree whose links lead both outside and inside, run the calls on relative
 * paths and compare the errno they fail with: ELOOP for a link, EXDEV for ".." or an absolute
 * path. Both ways of opening go through one table, so they have to agree. After the calls that
 * could escape, the tests look at the outside folder to see that nothing there was made or
 * changed.
 */
#include "base/files/beneath.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files/files.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// root/dir/f.txt, root/out -> outside (a folder), root/f_out -> outside/f.txt, root/f_in ->
// dir/f.txt, and the root's open folder.
struct Tree {
  Tree() {
    write_file(root / "dir/f.txt", "inside");
    write_file(outside / "f.txt", "outside");
    fs::create_directory_symlink(outside.path(), root / "out");
    fs::create_symlink(outside / "f.txt", root / "f_out");
    fs::create_symlink("dir/f.txt", root / "f_in");
    // Opened as a folder, this descriptor is the starting point that the calls under test resolve
    // their paths from.
    fd = files::UniqueFd(::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  TempDir root;
  TempDir outside;
  // Declared last so that it is closed before the two folders are destroyed.
  files::UniqueFd fd;
};

// The errno of the call; 0 when it succeeded.
int error_of(const std::function<void()>& call) {
  // Other exception types pass through and fail the test.
  try {
    call();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

using Open = files::UniqueFd (*)(int, std::string_view, int, mode_t);

TEST(Beneath, OpensPlainNamesAndRefusesLinksDotDotAndAbsolutePaths) {
  struct Case {
    std::string relative;
    int flags;
    int error;
  };
  // ".." is refused wherever it stands: "dir/../dir/f.txt" would end inside the folder and still
  // gives EXDEV. The empty path opens the folder itself.
  const std::vector<Case> cases = {
      {"dir/f.txt", O_RDONLY, 0},
      {"./dir//f.txt", O_RDONLY, 0},
      {"dir", O_RDONLY | O_DIRECTORY, 0},
      {"", O_RDONLY | O_DIRECTORY, 0},
      {"dir/new.txt", O_WRONLY | O_CREAT, 0},
      {"dir/missing/x", O_RDONLY, ENOENT},
      {"out/f.txt", O_RDONLY, ELOOP},
      {"out/new.txt", O_WRONLY | O_CREAT, ELOOP},
      {"out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"f_out", O_RDONLY, ELOOP},
      {"f_in", O_RDONLY, ELOOP},  // even a link that stays inside: callers resolve links first
      {"dir/../dir/f.txt", O_RDONLY, EXDEV},
      {"../x", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
  };
  const std::pair<const char*, Open> ways[] = {{"openat2", &files::open_beneath},
                                               {"walk", &files::open_beneath_by_walk}};
  for (const auto& [way, open] : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.relative);
      // A new tree for every case, since some cases create files.
      Tree tree;
      EXPECT_EQ(error_of([&] { open(tree.fd.get(), c.relative, c.flags, 0600); }), c.error);
      EXPECT_FALSE(fs::exists(tree.outside / "new.txt"));
    }
  }
}

// What a refusal with ELOOP met: the first link on the way, where it leads, and whether it is the
// last name.
TEST(Beneath, FindsTheFirstLinkOnTheWay) {
  Tree tree;
  const std::string out = tree.outside.path().string();
  struct Case {
    std::string relative;
    std::optional<files::LinkBeneath> found;
  };
  // The link is named without a leading "./" and its target is given as stored. The search stops
  // at the first link, so "out/missing/x" reports "out" although the rest does not exist. A
  // missing name, a file used as a folder and ".." give no link.
  const std::vector<Case> cases = {
      {"f_in", files::LinkBeneath{"f_in", "dir/f.txt", true}},
      {"./f_out", files::LinkBeneath{"f_out", out + "/f.txt", true}},
      {"out/f.txt", files::LinkBeneath{"out", out, false}},
      {"out/missing/x", files::LinkBeneath{"out", out, false}},
      {"dir/f.txt", std::nullopt},
      {"dir/missing/x", std::nullopt},
      {"dir/f.txt/x", std::nullopt},
      {"../f_in", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::optional<files::LinkBeneath> got =
        files::first_link_beneath(tree.fd.get(), c.relative);
    ASSERT_EQ(got.has_value(), c.found.has_value());
    if (!got) continue;
    EXPECT_EQ(got->link, c.found->link);
    EXPECT_EQ(got->target, c.found->target);
    EXPECT_EQ(got->last, c.found->last);
  }
}

TEST(Beneath, MakesFoldersAndWritesOnlyBelowTheFolder) {
  Tree tree;
  // The result is the descriptor of the deepest folder, "b", so the write below needs no path
  // lookup from the root.
  const files::UniqueFd made = files::make_folders_beneath(tree.fd.get(), "dir/a/b");
  files::write_atomic_at(made.get(), "x.txt", "x");
  EXPECT_EQ(read_file(tree.root / "dir/a/b/x.txt"), "x");

  EXPECT_EQ(error_of([&] { files::make_folders_beneath(tree.fd.get(), "out/a"); }), ELOOP);
  EXPECT_FALSE(fs::exists(tree.outside / "a"));
  EXPECT_EQ(error_of([&] { files::make_folders_beneath(tree.fd.get(), "dir/../../a"); }), EXDEV);
  // Unlike write_atomic, this one does not follow a link at the name, so the file outside keeps
  // its content.
  EXPECT_EQ(error_of([&] { files::write_atomic_at(tree.fd.get(), "f_out", "x"); }), ELOOP);
  EXPECT_EQ(read_file(tree.outside / "f.txt"), "outside");
}

}  // namespace
