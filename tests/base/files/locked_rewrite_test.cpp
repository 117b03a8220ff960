#include "base/files/locked_rewrite.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// The file holds "a=<n> b=<n>"; each rewrite adds one to one counter, read from the file.
std::string counted(const std::optional<std::string>& now, char counter) {
  int a = 0;
  int b = 0;
  if (now) std::sscanf(now->c_str(), "a=%d b=%d", &a, &b);
  (counter == 'a' ? a : b) += 1;
  return "a=" + std::to_string(a) + " b=" + std::to_string(b);
}

// Two processes rewrite the same file at the same time, each its own counter: a rewrite from a
// stale copy would undo the other's increments, so both counts hold only when every rewrite saw
// the file as the other left it.
TEST(RewriteLocked, TwoProcessesNeverUndoEachOther) {
  TempDir dir;
  const fs::path file = dir / "settings";
  constexpr int kRounds = 300;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const char counter = child == 0 ? 'a' : 'b';
  for (int i = 0; i < kRounds; ++i) {
    files::rewrite_locked(file, [counter](std::optional<std::string> now) {
      return std::optional<std::string>(counted(now, counter));
    });
  }
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(read_file(file), "a=300 b=300");
}

TEST(RewriteLocked, NoneLeavesTheFileAndAFailureCreatesNothing) {
  TempDir dir;
  const fs::path file = dir / "settings";
  files::rewrite_locked(file, [](std::optional<std::string> now) {
    EXPECT_FALSE(now.has_value());  // a missing file is none, not ""
    return std::optional<std::string>();
  });
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THROW(files::rewrite_locked(file,
                                     [](std::optional<std::string>) -> std::optional<std::string> {
                                       throw std::runtime_error("refused");
                                     }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(file));

  write_file(file, "");
  files::rewrite_locked(file,
                        [](std::optional<std::string> now) {
                          EXPECT_EQ(now, std::optional<std::string>(""));
                          return std::optional<std::string>("x");
                        },
                        {.write = {.mode = 0600}});
  EXPECT_EQ(read_file(file), "x");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A named pipe is no settings file: refused at once, never waited on.
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_THROW(files::rewrite_locked(pipe, [](std::optional<std::string> now) { return now; }),
               std::system_error);
}

// A lock another holder keeps is waited for only within the bound, and a file over the limit is
// never read whole: both fail the rewrite and leave the file as it was.
TEST(RewriteLocked, AHeldLockAndAnOversizedFileFailWithinBounds) {
  TempDir dir;
  const fs::path file = dir / "settings";
  write_file(file, "old");
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  bool changed = false;
  const auto change = [&changed](std::optional<std::string>) {
    changed = true;
    return std::optional<std::string>("new");
  };
  try {
    files::rewrite_locked(file, change, {.lock_wait = std::chrono::milliseconds(50)});
    ADD_FAILURE() << "a held lock was taken";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EWOULDBLOCK);
  }
  ::close(holder);
  EXPECT_FALSE(changed);

  write_file(file, std::string(100, 'x'));
  EXPECT_THROW(files::rewrite_locked(file, change, {.max_bytes = 99}), files::FileTooLargeError);
  EXPECT_FALSE(changed);
  EXPECT_EQ(read_file(file), std::string(100, 'x'));
  files::rewrite_locked(file, change, {.max_bytes = 100});
  EXPECT_EQ(read_file(file), "new");
}

// The entry of an open folder: replaced by a new file renamed over it, its mode kept; a link in
// its place (a dangling one too) and a file with another hard link are refused untouched.
TEST(RewriteLockedAt, ReplacesByRenameAndRefusesLinksAndHardLinks) {
  TempDir dir;
  TempDir outside;
  const files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto append = [](std::optional<std::string> now) -> std::optional<std::string> {
    return now.value_or("") + "+";
  };
  write_file(dir / "own", "x");
  fs::permissions(dir / "own", fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ASSERT_EQ(::lstat((dir / "own").c_str(), &before), 0);
  files::rewrite_locked_at(folder.get(), "own", dir / "own", append);
  struct stat after {};
  ASSERT_EQ(::lstat((dir / "own").c_str(), &after), 0);
  EXPECT_EQ(read_file(dir / "own"), "x+");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);

  write_file(outside / "target", "outside");
  fs::create_symlink(outside / "target", dir / "link");
  fs::create_symlink(outside / "missing", dir / "dangling");
  fs::create_hard_link(outside / "target", dir / "hard");
  const struct {
    const char* name;
    std::errc error;
  } refused[] = {{"link", std::errc::too_many_symbolic_link_levels},
                 {"dangling", std::errc::too_many_symbolic_link_levels},
                 {"hard", std::errc::too_many_links}};
  for (const auto& r : refused) {
    try {
      files::rewrite_locked_at(folder.get(), r.name, dir / r.name, append);
      ADD_FAILURE() << r.name;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), r.error) << r.name;
    }
  }
  EXPECT_EQ(read_file(outside / "target"), "outside");
  EXPECT_FALSE(fs::exists(outside / "missing"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
}

}  // namespace
