// Project locks: one holder at a time, through separate opens in one process and across
// processes, released when the holder closes it or dies.
#include "vilmep/session/project_lock.hpp"

#include <csignal>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vilmep/session/paths.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

TEST(ProjectLock, OneHolderAtATimeUntilItLetsGo) {
  TempDir dir;
  // The folder starts empty, so taking the lock also creates .vilmep and the lock file in it.
  std::optional<ProjectLock> first = ProjectLock::try_take(dir.path(), ".vilmep/setup.lock");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_file());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / ".vilmep/setup.lock"));
  EXPECT_FALSE(ProjectLock::try_take(dir.path(), ".vilmep/setup.lock"))
      << "a second open of the same file is a second holder";
  // Destroying the lock object releases it. The lock taken on the next line is a temporary and is
  // let go at the end of its own statement.
  first.reset();
  EXPECT_TRUE(ProjectLock::try_take(dir.path(), ".vilmep/setup.lock"));
}

TEST(ProjectLock, AMissingFileIsFreeWithoutBeingMadeWhenAskedSo) {
  TempDir dir;
  const std::optional<ProjectLock> lock =
      ProjectLock::try_take(dir.path(), ".vilmep/none.lock", LockFileMissing::kFree);
  ASSERT_TRUE(lock);
  // With kFree the caller still gets a lock, but one with no file behind it; has_file tells the
  // two kinds apart.
  EXPECT_FALSE(lock->has_file());
  EXPECT_FALSE(fs::exists(dir.path() / ".vilmep"));
}

TEST(ProjectLock, ALinkOrAFolderIsNoLockFile) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir.path() / ".vilmep/folder.lock");
  EXPECT_THROW(ProjectLock::try_take(dir.path(), ".vilmep/folder.lock"), std::system_error);
  // The link dangles on purpose: opening it for creation while following links would make x.lock
  // outside the project, which the last check would find.
  fs::create_symlink(outside.path() / "x.lock", dir.path() / ".vilmep/link.lock");
  EXPECT_ANY_THROW(ProjectLock::try_take(dir.path(), ".vilmep/link.lock"));
  EXPECT_FALSE(fs::exists(outside.path() / "x.lock"));
}

TEST(ProjectLock, AnotherProgramHoldsItUntilItIsKilled) {
  TempDir dir;
  // The pipe makes the parent wait until the child has tried the lock; otherwise the parent could
  // get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    std::optional<ProjectLock> held = ProjectLock::try_take(dir.path(), ".vilmep/setup.lock");
    // The result travels to the parent as a byte, because a failed expectation in the child would
    // not reach the parent's test run.
    const char taken = held ? 1 : 0;
    if (::write(ready[1], &taken, 1) != 1) ::_exit(4);
    while (true)
      ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(taken, 1);
  EXPECT_FALSE(ProjectLock::try_take(dir.path(), ".vilmep/setup.lock"));
  ::kill(pid, SIGKILL);
  int status = 0;
  // SIGKILL takes effect asynchronously, so the parent waits for the child's end before trying the
  // lock again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(ProjectLock::try_take(dir.path(), ".vilmep/setup.lock")) << "a crash lets it go";
}

}  // namespace
}  // namespace vilmep::testing
