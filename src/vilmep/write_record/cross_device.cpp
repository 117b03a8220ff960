#include "vilmep/write_record/cross_device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace vilmep {
namespace {

[[noreturn]] void fail(int error, const std::string& name) {
  throw std::system_error(error, std::generic_category(), name);
}

// Writes all of `size` bytes of `in` at `at` to `out` at the same place.
void copy_range(int in, int out, off_t at, off_t size, const std::string& name) {
  std::vector<char> buffer(std::min<off_t>(size, off_t{1} << 20));
  while (size > 0) {
    const ssize_t got = ::pread(in, buffer.data(),
                                static_cast<std::size_t>(std::min<off_t>(size, buffer.size())), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno, name);
    if (got == 0) fail(EIO, name);  // shorter than its size said: changed meanwhile
    for (ssize_t put = 0; put < got;) {
      const ssize_t n =
          ::pwrite(out, buffer.data() + put, static_cast<std::size_t>(got - put), at + put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno, name);
      put += n;
    }
    at += got;
    size -= got;
  }
}

// Copies the bytes of the regular file `in` (of `size` bytes) to the empty file `out`, its data
// alone: where `in` has holes, `out` gets holes too.
void copy_data(int in, int out, off_t size, const std::string& name) {
  for (off_t at = 0; at < size;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) data = at;                // the file system cannot say: all data
    off_t end = ::lseek(in, data, SEEK_HOLE);
    if (end < 0 || end > size) end = size;
    if (data >= size) break;
    copy_range(in, out, data, end - data, name);
    at = end;
  }
  if (::ftruncate(out, size) != 0) fail(errno, name);
}

// Copies the regular file under a name of its own first, renamed to `to` once whole, so that a
// name `to` never holds part of a copy, not even after a kill.
void copy_file(int from, const std::string& name, const struct stat& status, int into,
               const std::string& to) {
  const files::UniqueFd in(
      ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) fail(errno, name);
  const std::string partial = to + ".copying";
  files::UniqueFd out(
      ::openat(into, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail(errno, to);
  try {
    copy_data(in.get(), out.get(), status.st_size, name);
    if (::fchmod(out.get(), status.st_mode & 07777) != 0) fail(errno, to);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(out.get(), times) != 0) fail(errno, to);
    if (const int error = out.close()) fail(error, to);
    if (::renameat2(into, partial.c_str(), into, to.c_str(), RENAME_NOREPLACE) != 0)
      fail(errno, to);
  } catch (...) {
    ::unlinkat(into, partial.c_str(), 0);
    throw;
  }
}

void copy_link(int from, const std::string& name, const struct stat& status, int into,
               const std::string& to) {
  std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
  if (n < 0) fail(errno, name);
  if (static_cast<std::size_t>(n) >= target.size()) fail(EIO, name);  // changed meanwhile
  target.resize(static_cast<std::size_t>(n));
  if (::symlinkat(target.c_str(), into, to.c_str()) != 0) fail(errno, to);
}

}  // namespace

void copy_entry(int from, const std::string& name, int into, const std::string& to) {
  struct stat status {};
  if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, name);
  if (S_ISREG(status.st_mode)) return copy_file(from, name, status, into, to);
  if (S_ISLNK(status.st_mode)) return copy_link(from, name, status, into, to);
  fail(EINVAL, name);
}

void move_entry(int from, const std::string& name, int into, const std::string& to) {
  if (::renameat2(from, name.c_str(), into, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EXDEV) fail(errno, name);
  copy_entry(from, name, into, to);
  if (::unlinkat(from, name.c_str(), 0) != 0) {
    const int error = errno;
    ::unlinkat(into, to.c_str(), 0);
    fail(error, name);
  }
}

bool same_mount(int a, int b) {
  struct statx first {
  }, second{};
  if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &first) != 0 ||
      ::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &second) != 0) {
    return false;
  }
  if (first.stx_dev_major != second.stx_dev_major || first.stx_dev_minor != second.stx_dev_minor)
    return false;
  // Where the kernel cannot say which mount, the file system decides.
  if ((first.stx_mask & second.stx_mask & STATX_MNT_ID) == 0) return true;
  return first.stx_mnt_id == second.stx_mnt_id;
}

}  // namespace vilmep
