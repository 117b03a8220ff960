// Read, change, write of a small file that several processes rewrite (a settings file shared by
// every session of a user): the change is made to the file as it is on disk, under an exclusive
// lock on it, and written atomically, so that no process writes back a stale copy over another's
// change.
//
//   files::rewrite_locked(path, [](std::optional<std::string> now) -> std::optional<std::string> {
//     return change(now.value_or("{}"));   // none: leave the file as it is
//   }, {.write = {.mode = 0600}, .max_bytes = 4 << 20});
//
// rewrite_locked_at does the same with the entry of an open folder: the file is opened, locked,
// replaced and removed through the folder's descriptor, following no link, and only a regular
// file with no other hard link is used (ELOOP for a link, EMLINK for a second name), so a name
// swapped for a link or a hard link of a file elsewhere never leads the write out.
//
// The lock is flock(2) on the file itself. write_atomic replaces the file by a new one, so a
// process that waited on the old file finds, once it holds the lock, that the path names another
// file, and takes the lock again on that one. A missing file is created empty to be locked (the
// change still sees none). The lock is never waited on without a bound: another process holds it
// only for its own rewrite, so it is waited for at most `lock_wait` (on a helper thread, which
// gives the lock back if it comes later), and a file held longer fails the rewrite. The file is
// read only up to `max_bytes`.
// Blocking: at most `lock_wait` for the lock, then the file access.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/files/files.hpp"

namespace files {

struct LockedRewriteOptions {
  AtomicWriteOptions write;
  // The largest file read; a larger one fails the rewrite (FileTooLargeError). The default reads
  // any size.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // How long another process's lock is waited for (EWOULDBLOCK after that).
  std::chrono::milliseconds lock_wait{3000};
};

// `change` gets the file's bytes (none when it did not exist) and answers the new bytes, or none
// to leave the file unchanged. Throws std::system_error naming the path when the file cannot be
// opened, locked, read or written; what `change` throws passes through, the file untouched.
void rewrite_locked(
    const std::filesystem::path& path,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const LockedRewriteOptions& options = {});

// The same for the entry `name` of the open folder `dir_fd`; errors name `shown`.
void rewrite_locked_at(
    int dir_fd, const std::string& name, const std::filesystem::path& shown,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const LockedRewriteOptions& options = {});

}  // namespace files
