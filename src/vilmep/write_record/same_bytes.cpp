#include "vilmep/write_record/same_bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/write_record/report_paths.hpp"

namespace vilmep {
namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;

// Where the next data of `fd` at or after `at` begins: `end` when only a hole follows. Where the
// file system cannot say, everything counts as data.
off_t next_data(int fd, off_t at, off_t end) {
  const off_t found = ::lseek(fd, at, SEEK_DATA);
  if (found >= 0) return std::min(found, end);
  return errno == ENXIO ? end : at;
}

// Where the data of `fd` that begins at `at` ends.
off_t data_end(int fd, off_t at, off_t end) {
  const off_t found = ::lseek(fd, at, SEEK_HOLE);
  return found >= 0 ? std::min(found, end) : end;
}

// Reads `size` bytes of `fd` at `at` into `into`; false at an early end or an error.
bool read_at(int fd, char* into, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, into, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
    at += n;
  }
  return true;
}

bool same_range(int a, int b, off_t from, off_t to, std::vector<char>& x, std::vector<char>& y) {
  for (off_t at = from; at < to;) {
    const auto want =
        static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(x.size())));
    if (!read_at(a, x.data(), want, at) || !read_at(b, y.data(), want, at) ||
        std::memcmp(x.data(), y.data(), want) != 0) {
      return false;
    }
    at += static_cast<off_t>(want);
  }
  return true;
}

// The extended attributes of the open file `fd` but the overlay's own, with their values; none
// where they cannot be read.
std::optional<std::map<std::string, std::string>> attributes(int fd) {
  std::string names(4096, '\0');
  ssize_t n = 0;
  while ((n = ::flistxattr(fd, names.data(), names.size())) < 0 && errno == ERANGE)
    names.resize(names.size() * 4);
  std::map<std::string, std::string> found;
  if (n < 0 && errno == ENOTSUP) return found;  // none kept there
  if (n < 0) return std::nullopt;
  for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
    const std::string name(names.c_str() + at);
    at += name.size() + 1;
    if (name.starts_with("user.overlay.") || name.starts_with("trusted.overlay.")) continue;
    std::string value(256, '\0');
    ssize_t size = 0;
    while ((size = ::fgetxattr(fd, name.c_str(), value.data(), value.size())) < 0 &&
           errno == ERANGE)
      value.resize(value.size() * 4);
    if (size < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(size));
    found.emplace(name, std::move(value));
  }
  return found;
}

std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The folders the report says were renamed: what lies below them is judged by their old paths.
std::set<std::string, std::less<>> renamed_folders(const process::WriteReport& report) {
  std::set<std::string, std::less<>> renamed;
  for (const process::WrittenEntry& entry : report.entries)
    if (entry.kind == process::WrittenKind::kRenamedFolder) renamed.insert(entry.path);
  return renamed;
}

}  // namespace

bool same_bytes(int a, int b, std::int64_t size) {
  const auto end = static_cast<off_t>(size);
  const auto chunk = static_cast<std::size_t>(
      std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kChunk)));
  std::vector<char> x(chunk);
  std::vector<char> y(chunk);
  for (off_t at = 0; at < end;) {
    const off_t in_a = next_data(a, at, end);
    const off_t in_b = next_data(b, at, end);
    const off_t start = std::min(in_a, in_b);
    if (start >= end) return true;  // holes in both to the end
    // Up to the next place where either file turns from data to hole or back.
    const off_t until = std::min(in_a == start ? data_end(a, start, end) : in_a,
                                 in_b == start ? data_end(b, start, end) : in_b);
    if (!same_range(a, b, start, std::max(until, start + 1), x, y)) return false;
    at = std::max(until, start + 1);
  }
  return true;
}

bool same_marks(int ours, int theirs, std::int64_t moment_ns) {
  struct stat mine {};
  struct stat their {};
  if (::fstat(ours, &mine) != 0 || ::fstat(theirs, &their) != 0) return false;
  const std::int64_t written = nanoseconds_of(mine.st_mtim);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool own_time = written == nanoseconds_of(their.st_mtim) ||
                        (written >= moment_ns && written <= nanoseconds_of(now));
  if (!own_time) return false;
  const auto a = attributes(ours);
  const auto b = attributes(theirs);
  return a && b && *a == *b;
}

SameBytesFound compare_rewritten(int root_fd, const RunLayer& layer,
                                 const process::WriteReport& report, std::int64_t moment_ns) {
  SameBytesFound found;
  const std::set<std::string, std::less<>> renamed = renamed_folders(report);
  for (const process::WrittenEntry& entry : report.entries) {
    if (entry.kind != process::WrittenKind::kFile || below_any(renamed, entry.path)) continue;
    const std::optional<EntryIdentity> project = entry_identity(root_fd, entry.path);
    if (!project || !S_ISREG(project->mode) || project->mode != entry.mode ||
        project->size != entry.size) {
      continue;
    }
    try {
      const files::UniqueFd theirs =
          files::open_beneath(root_fd, entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      const files::UniqueFd ours = files::open_beneath(layer.upper, layer_path(layer, entry.path),
                                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      const bool same = same_bytes(ours.get(), theirs.get(), entry.size) &&
                        same_marks(ours.get(), theirs.get(), moment_ns);
      // An answer holds only for the entry it was read from.
      if (entry_identity(root_fd, entry.path) == project) found[entry.path] = {*project, same};
    } catch (const std::exception&) {
      // Unread: the plan asks again, or takes it as changed.
    }
  }
  return found;
}

}  // namespace vilmep
