#include "base/files/locked_rewrite.hpp"

#include <cerrno>
#include <system_error>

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

// Whether the open file `fd` is still the one `path` names.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) throw_rewrite_error(errno, path);
  if (::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

void rewrite_locked(
    const std::filesystem::path& path,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const AtomicWriteOptions& options) {
  const mode_t create_mode = options.mode.value_or(options.new_file_mode);
  for (;;) {
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, create_mode));
    if (!fd) throw_rewrite_error(errno, path);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) throw_rewrite_error(errno, path);
    if (!S_ISREG(opened.st_mode)) throw_rewrite_error(EINVAL, path);  // a pipe or a device
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw_rewrite_error(errno, path);
    }
    if (!still_named(fd.get(), path)) continue;  // replaced while we waited: lock the new one
    std::string bytes = read_file(fd.get(), path);
    const bool created = !existed && bytes.empty();
    std::optional<std::string> now;
    if (!created) now = std::move(bytes);
    std::optional<std::string> next;
    try {
      next = change(std::move(now));
      if (next) write_atomic(path, *next, options);
    } catch (...) {
      if (created) ::unlink(path.c_str());
      throw;
    }
    if (!next && created) ::unlink(path.c_str());
    return;  // closing the old file releases the lock
  }
}

}  // namespace files
