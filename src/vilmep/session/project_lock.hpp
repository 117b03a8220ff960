// Locks over work that no two programs may do in one project at the same time: the first-time
// set-up, a run of a goals file, a goal's checkpoints. A lock is an exclusive flock(2) on a file
// below the project root (in its .vilmep folder), reached through no link; the kernel drops it
// when the holder's open file description closes, so it goes with the holder's exit and after a
// crash too. Locks taken through separate opens exclude each other also inside one process.
//
//   std::optional<ProjectLock> lock = ProjectLock::try_take(root, ".vilmep/setup.lock");
//   if (!lock) cout("... is running in another Vilmep", "yellow");
//
// The lock file itself stays behind (empty); only the flock on it counts. Blocking file-system
// calls: fine on the loop for these small files, or on a worker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/files/unique_fd.hpp"

namespace vilmep {

// What to do when the lock file does not exist.
enum class LockFileMissing { kCreate, kFree };

class ProjectLock {
 public:
  // Takes the lock on the file at `relative` below `root` without waiting: none when another
  // holder has it. With kCreate a missing file is made (mode 0600, missing folders too); with
  // kFree a missing file answers a held lock with no file (nobody can hold it). Throws
  // std::system_error when the file cannot be opened or is not a regular file, and
  // OutsideProjectRootError when a link is met on the way.
  static std::optional<ProjectLock> try_take(const std::filesystem::path& root,
                                             const std::string& relative,
                                             LockFileMissing missing = LockFileMissing::kCreate);

  ProjectLock(ProjectLock&&) noexcept = default;
  ProjectLock& operator=(ProjectLock&&) noexcept = default;

  // Whether a lock file was there to lock (false only for kFree on a missing file).
  bool has_file() const noexcept { return static_cast<bool>(fd_); }

 private:
  explicit ProjectLock(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

}  // namespace vilmep
