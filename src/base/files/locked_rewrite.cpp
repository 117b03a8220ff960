#include "base/files/locked_rewrite.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace files {

namespace {

[[noreturn]] void throw_rewrite_error(int err, const std::filesystem::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

// How the rewritten file is reached: by its path (links followed), or as the entry of an open
// folder (no link followed, one name only).
struct Target {
  std::function<int(int flags, mode_t mode)> open;
  // The status of what the name leads to now; false when nothing is there.
  std::function<bool(struct stat&)> status;
  std::function<void(std::string_view bytes, const AtomicWriteOptions& options)> write;
  std::function<void()> remove;
  std::filesystem::path shown;
  bool single_link = false;
};

// Whether the open file `fd` is still the one the target names.
bool still_named(int fd, const Target& target) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) throw_rewrite_error(errno, target.shown);
  if (!target.status(named)) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the exclusive lock on `fd`, waiting at most `wait` for another holder. The wait is a
// blocking flock on a duplicate of `fd` (the same open file, so the same lock) made by a helper
// thread: waiters are woken in turn as with any flock, and the caller stops waiting at the
// deadline. A helper whose caller gave up gives the lock back as soon as it gets it.
void lock_within(int fd, const std::filesystem::path& path, std::chrono::milliseconds wait) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EWOULDBLOCK) break;
    if (errno != EINTR) throw_rewrite_error(errno, path);
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
  };
  auto state = std::make_shared<Wait>();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw_rewrite_error(errno, path);
  std::thread([state, copy] {
    int error = 0;
    while (::flock(copy, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    const std::lock_guard<std::mutex> lock(state->mutex);
    // Closing the copy keeps the lock while the caller's descriptor stays open, and gives it
    // back when the caller has already closed its own.
    ::close(copy);
    state->error = error;
    state->finished = true;
    state->done.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, wait, [&state] { return state->finished; })) {
    throw_rewrite_error(EWOULDBLOCK, path);
  }
  if (state->error != 0) throw_rewrite_error(state->error, path);
}

void rewrite(const Target& target,
             const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
             const LockedRewriteOptions& options) {
  const mode_t create_mode = options.write.mode.value_or(options.write.new_file_mode);
  const std::filesystem::path& path = target.shown;
  for (;;) {
    struct stat before {};
    const bool existed = target.status(before);
    UniqueFd fd(target.open(O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, create_mode));
    if (!fd) throw_rewrite_error(errno, path);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw_rewrite_error(errno, path);
    if (!S_ISREG(opened.st_mode)) throw_rewrite_error(EINVAL, path);  // a pipe or a device
    if (target.single_link && opened.st_nlink > 1) throw_rewrite_error(EMLINK, path);
    lock_within(fd.get(), path, options.lock_wait);
    if (!still_named(fd.get(), target)) continue;  // replaced while we waited: lock the new one
    std::string bytes = options.max_bytes == std::numeric_limits<std::size_t>::max()
                            ? read_file(fd.get(), path)
                            : read_regular_file(fd.get(), path, options.max_bytes);
    const bool created = !existed && bytes.empty();
    std::optional<std::string> now;
    if (!created) now = std::move(bytes);
    std::optional<std::string> next;
    try {
      next = change(std::move(now));
      if (next) target.write(*next, options.write);
    } catch (...) {
      if (created) target.remove();
      throw;
    }
    if (!next && created) target.remove();
    return;  // closing the old file releases the lock
  }
}

}  // namespace

void rewrite_locked(
    const std::filesystem::path& path,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const LockedRewriteOptions& options) {
  Target target;
  target.open = [&path](int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); };
  target.status = [&path](struct stat& st) { return ::stat(path.c_str(), &st) == 0; };
  target.write = [&path](std::string_view bytes, const AtomicWriteOptions& write) {
    write_atomic(path, bytes, write);
  };
  target.remove = [&path] { ::unlink(path.c_str()); };
  target.shown = path;
  rewrite(target, change, options);
}

void rewrite_locked_at(
    int dir_fd, const std::string& name, const std::filesystem::path& shown,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const LockedRewriteOptions& options) {
  Target target;
  target.open = [dir_fd, &name](int flags, mode_t mode) {
    return ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW, mode);
  };
  target.status = [dir_fd, &name](struct stat& st) {
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  target.write = [dir_fd, &name](std::string_view bytes, const AtomicWriteOptions& write) {
    write_atomic_at(dir_fd, name, bytes, write);
  };
  target.remove = [dir_fd, &name] { ::unlinkat(dir_fd, name.c_str(), 0); };
  target.shown = shown;
  target.single_link = true;
  rewrite(target, change, options);
}

}  // namespace files
