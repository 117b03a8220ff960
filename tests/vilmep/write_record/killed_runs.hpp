// For tests of what a killed vilmep leaves of a command's run: a child process that does some of
// the work and then dies by SIGKILL, and a folder's time set back so that the next start takes
// the run for a dead one rather than one being made.
//
//   killed_after([&] { CommandOverlay run = CommandOverlay::make(root); ...; run.keep_folder(); });
//   const std::string said = next_start_cleans(root);   // every run aged, then cleaned
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vilmep/write_record/dead_runs.hpp"

namespace vilmep::testing {

// Sets the modification time of `path` to `days` days ago.
inline void age(const std::filesystem::path& path, int days) {
  const timespec then{.tv_sec = ::time(nullptr) - days * 24 * 3600, .tv_nsec = 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs `body` in a child process that then dies by SIGKILL, as a killed vilmep would.
inline void killed_after(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// What the next start says of the dead runs of the project at `root`, every run folder of which
// is aged first so that none is taken for one being made.
inline std::string next_start_cleans(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::directory_iterator(root / ".vilmep/runs"))
    age(entry.path(), 1);
  return clean_dead_runs(root);
}

}  // namespace vilmep::testing
