// The file walk on real trees: ignore patterns with pruning, hidden folders, symbolic links
// (inside, broken, cyclic, leaving the root), the listing order, unreadable folders.
#include "base/fswalk/fswalk.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/gitignore/gitignore.hpp"

#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

class FsWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    root_ = base_ / "root";
    fs::create_directory(root_);
  }
  void TearDown() override {
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.symlink_status().type() == fs::file_type::directory)
        fs::permissions(e.path(), fs::perms::owner_all);  // so that the folder can go
    }
  }

  void file(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  void folder(const std::string& rel) { fs::create_directories(root_ / rel); }
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

  vilmep::testing::TempDir temp_;
  const fs::path& base_ = temp_.path();
  fs::path root_;
};

fswalk::Options ignoring(const gitignore::Matcher& m, unsigned threads = 0) {
  fswalk::Options options;
  options.exclude = [&m](std::string_view path) { return m.matches(path); };
  options.threads = threads;
  return options;
}

TEST_F(FsWalk, FixtureTreeGivesExactlyTheExpectedList) {
  file("README.md");
  file("app.log");
  file("keep.log");
  file(".hidden/secret.txt");
  file(".git/config");
  file("build/out.o");
  file("build/keep.log");
  file("build/generated/gen.c");
  file("docs/build");  // a file named like the folder pattern
  file("logs/keep.log");
  file("logs/debug.log");
  file("src/main.c");
  file("src/util/helper.c");
  file("src/util/trace.log");
  file("src/build/gen.c");
  folder("empty");
  file("only_logs/a.log");
  fs::create_directories(base_ / "outside");
  std::ofstream(base_ / "outside" / "o.txt") << "o";
  link("link_to_main.c", "src/main.c");
  link("broken", "does-not-exist");
  link("loop", "loop");
  link("src/util/up", "../..");              // back to the root
  link("alias", "src");                      // a folder also reached by its own path
  link("generated", "build/generated");      // a folder inside an excluded one
  link("outside_dir", base_ / "outside");    // leaving the root, absolute
  link("outside_file", "../outside/o.txt");  // leaving the root, relative
  link("src/escape.c", "../../outside/o.txt");

  const gitignore::Matcher ignore(gitignore::split_lines("build/\r\n*.log\r\n!keep.log\r\n"));
  const Paths expected = {"README.md",          "keep.log",      "link_to_main.c",  "src/main.c",
                          "src/util/helper.c",  "logs/keep.log", "generated/gen.c", "docs/build",
                          ".hidden/secret.txt", ".git/config"};
  EXPECT_EQ(fswalk::list_files(root_, ignoring(ignore, 1)), expected);
  EXPECT_EQ(fswalk::list_files(root_, ignoring(ignore, 4)), expected);
}

TEST_F(FsWalk, WithoutPatternsEveryFileIsListedInStackOrder) {
  file("b.txt");
  file("a.txt");
  file("x/1");
  file("y/2");
  file("y/z/3");
  file("Y/4");
  const Paths expected = {"a.txt", "b.txt", "y/2", "y/z/3", "x/1", "Y/4"};
  EXPECT_EQ(fswalk::list_files(root_), expected);
  EXPECT_EQ(fswalk::list_files(root_, {.threads = 1}), expected);
}

TEST_F(FsWalk, ExcludedFoldersAreNeverOpened) {
  file("node_modules/pkg/index.js");
  file("node_modules/pkg/lib/deep.js");
  file("src/app.js");
  std::mutex mu;
  std::set<std::string> seen;
  fswalk::Options options;
  options.exclude = [&](std::string_view path) {
    std::lock_guard lock(mu);
    seen.emplace(path);
    return path == "node_modules/";
  };
  EXPECT_EQ(fswalk::list_files(root_, options), Paths{"src/app.js"});
  EXPECT_EQ(seen, (std::set<std::string>{"node_modules/", "src/", "src/app.js"}));
}

TEST_F(FsWalk, LinkCyclesEndAndEachFolderIsReadOnce) {
  file("real/f.txt");
  file("real/sub/g.txt");
  link("real/sub/back", "..");
  link("entry", "real");
  link("twin", "real");
  EXPECT_EQ(fswalk::list_files(root_), (Paths{"real/f.txt", "real/sub/g.txt"}));

  // With real/ excluded, the link the walk meets first (twin: the last name is walked first)
  // reads it, and only once.
  const gitignore::Matcher ignore({"real/"});
  EXPECT_EQ(fswalk::list_files(root_, ignoring(ignore)), (Paths{"twin/f.txt", "twin/sub/g.txt"}));
}

TEST_F(FsWalk, RootReachedThroughALinkStillOwnsItsLinks) {
  file("src/main.c");
  link("main_link.c", "src/main.c");
  fs::create_directory_symlink(root_, base_ / "via");
  EXPECT_EQ(fswalk::list_files(base_ / "via"), (Paths{"main_link.c", "src/main.c"}));
  EXPECT_EQ(fswalk::list_files(base_ / "via" / "." / "src" / ".."),
            (Paths{"main_link.c", "src/main.c"}));
}

TEST_F(FsWalk, MissingRootIsAnError) {
  try {
    (void)fswalk::list_files(base_ / "missing");
    ADD_FAILURE() << "no error";
  } catch (const fswalk::WalkError& e) {
    EXPECT_EQ(e.path(), (base_ / "missing").string());
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(FsWalk, UnreadableFoldersAreSkippedOrEndTheWalk) {
  file("a/ok.txt");
  file("locked/x.txt");
  fs::permissions(root_ / "locked", fs::perms::none);
  const fs::path root = root_;
  vilmep::testing::run_unprivileged(
      [root] {
        if (fswalk::list_files(root) != Paths{"a/ok.txt"}) return 1;
        try {
          (void)fswalk::list_files(root, {.on_unreadable = fswalk::OnUnreadable::kFail});
          return 2;
        } catch (const fswalk::WalkError& e) {
          return e.path() == (root / "locked").string() && e.code() == std::errc::permission_denied
                     ? 0
                     : 3;
        }
      },
      "1: wrong list when skipping, 2: no error, 3: wrong error");
}

// A folder removed, or replaced by a file, after its parent was listed and before it is opened
// is no longer part of the tree: left out, also by a walk that stops at unreadable folders.
TEST_F(FsWalk, FoldersThatVanishDuringTheWalkAreLeftOut) {
  struct Case {
    const char* what;
    bool becomes_file;
  };
  for (const Case& c : {Case{"removed", false}, Case{"replaced by a file", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    file("a/ok.txt");
    file("gone/deep/x.txt");
    const fs::path gone = root_ / "gone";
    std::once_flag removed;
    fswalk::Options options;
    options.on_unreadable = fswalk::OnUnreadable::kFail;
    options.exclude = [&](std::string_view path) {
      if (path == "gone/") {
        std::call_once(removed, [&] {
          fs::remove_all(gone);
          if (c.becomes_file) std::ofstream(gone) << "now a file";
        });
      }
      return false;
    };
    EXPECT_EQ(fswalk::list_files(root_, options), Paths{"a/ok.txt"});
  }
}

// A chain of kDepth folders "d" below the root, the deepest holding a file "bottom"; every
// 100th holds a folder "a" with a file "f" (pending beside the deeper folder), and the one at
// kLinkDepth a link "l" to the folder "hidden" at the top, which the walk excludes (so that the
// link's target is read by the link's long path). Relative paths reach twice kDepth bytes.
class FsWalkDeep : public FsWalk {
 protected:
  static constexpr int kDepth = 2100;
  static constexpr int kLinkDepth = 1500;

  void make_chain() {
    file("hidden/h");
    files::UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int k = 0; k < kDepth && dir.get() >= 0; ++k) {
      if (k % 100 == 0) {
        ASSERT_EQ(::mkdirat(dir.get(), "a", 0755), 0);
        ASSERT_GE(files::UniqueFd(::openat(dir.get(), "a/f", O_WRONLY | O_CREAT, 0644)).get(), 0);
      }
      if (k == kLinkDepth) {
        ASSERT_EQ(::symlinkat((root_ / "hidden").c_str(), dir.get(), "l"), 0);
      }
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
      dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_GE(files::UniqueFd(::openat(dir.get(), "bottom", O_WRONLY | O_CREAT, 0644)).get(), 0);
  }

  // Cuts the chain into pieces of 500 folders, short enough to be removed by their paths.
  void TearDown() override {
    fs::path top = root_;
    for (int piece = 0;; ++piece) {
      files::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      int k = 0;
      for (; dir.get() >= 0 && k < 500; ++k) {
        const int next = ::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) break;
        dir.reset(next);
      }
      const fs::path next_top = base_ / ("piece" + std::to_string(piece));
      if (k < 500 || ::renameat(dir.get(), "d", AT_FDCWD, next_top.c_str()) != 0) break;
      top = next_top;
    }
    FsWalk::TearDown();
  }
};

TEST_F(FsWalkDeep, PathsLongerThanTheKernelLimitAreWalked) {
  make_chain();
  const auto chain = [](int depth) {
    std::string path;
    for (int k = 0; k < depth; ++k)
      path += "d/";
    return path;
  };
  Paths expected = {chain(kLinkDepth) + "l/h", chain(kDepth) + "bottom"};
  for (int k = kDepth - 100; k >= 0; k -= 100)
    expected.push_back(chain(k) + "a/f");
  ASSERT_GT(expected[1].size(), 4096u);
  for (unsigned threads : {1u, 4u}) {
    Paths listed;
    try {
      listed =
          fswalk::list_files(root_, {.exclude = [](std::string_view p) { return p == "hidden/"; },
                                     .on_unreadable = fswalk::OnUnreadable::kFail,
                                     .threads = threads});
    } catch (const fswalk::WalkError& e) {
      ADD_FAILURE() << threads << " threads: " << e.code().message();
    }
    EXPECT_TRUE(listed == expected) << threads << " threads: " << listed.size() << " paths";
  }
}

}  // namespace
