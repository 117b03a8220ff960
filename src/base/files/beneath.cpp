#include "base/files/beneath.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace files {

namespace {

[[noreturn]] void fail(int err, std::string_view relative) {
  throw std::system_error(err, std::generic_category(), std::string(relative));
}

// The names of `relative`, without "." and empty ones. Throws EXDEV for ".." and a leading "/".
std::vector<std::string_view> names_of(std::string_view relative) {
  if (relative.starts_with('/')) fail(EXDEV, relative);
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string_view name = relative.substr(at, slash - at);
    if (name == "..") fail(EXDEV, relative);
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  return names;
}

// openat() retried on EINTR.
int open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat() of `name` in `dir_fd` that follows no link; a link is refused with ELOOP (with
// O_DIRECTORY the kernel answers ENOTDIR for it).
UniqueFd open_no_link(int dir_fd, const std::string& name, int flags, mode_t mode,
                      std::string_view relative) {
  UniqueFd fd(open_at(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd) return fd;
  int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    err = ELOOP;
  fail(err, relative);
}

// The folder `name` below `dir_fd`, not through a link.
UniqueFd open_folder(int dir_fd, std::string_view name, std::string_view relative) {
  return open_no_link(dir_fd, std::string(name), O_RDONLY | O_DIRECTORY, 0, relative);
}

}  // namespace

UniqueFd open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  names_of(relative);  // the same refusals as the walk
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;  // openat2 refuses a mode otherwise
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // No openat2 (an old kernel, or a sandbox that forbids the call): the walk gives the same.
  if (errno == ENOSYS || errno == EPERM) return open_beneath_by_walk(dir_fd, relative, flags, mode);
  fail(errno, relative);
}

UniqueFd open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, mode_t mode) {
  const std::vector<std::string_view> names = names_of(relative);
  UniqueFd folder;
  int at = dir_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    folder = open_folder(at, names[i], relative);
    at = folder.get();
  }
  const std::string last = names.empty() ? std::string(".") : std::string(names.back());
  return open_no_link(at, last, flags, mode, relative);
}

std::optional<LinkBeneath> first_link_beneath(int dir_fd, std::string_view relative) {
  std::vector<std::string_view> names;
  try {
    names = names_of(relative);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  UniqueFd folder;
  int at = dir_fd;
  std::string link;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string entry(names[i]);
    if (!link.empty()) link += '/';
    link += entry;
    struct stat st {};
    if (::fstatat(at, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(at, entry.c_str(), target.data(), target.size());
      if (n < 0) return std::nullopt;
      target.resize(static_cast<std::size_t>(n));
      return LinkBeneath{std::move(link), std::move(target), i + 1 == names.size()};
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    folder = UniqueFd(open_at(at, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!folder) return std::nullopt;
    at = folder.get();
  }
  return std::nullopt;
}

void append_beneath(int dir_fd, std::string_view relative, std::string_view data) {
  const UniqueFd fd = open_beneath(dir_fd, relative, O_WRONLY | O_CREAT | O_APPEND, 0666);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, relative);
    done += static_cast<std::size_t>(n);
  }
}

void remove_tree_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) fail(errno, name);
  UniqueFd folder(open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder) {
    if (errno == ENOENT) return;
    if (errno != ENOTDIR) fail(errno, name);
    // Replaced by something that is not a folder since the first try.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail(errno, name);
    return;
  }
  std::vector<std::string> names;
  {
    UniqueFd reading(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!reading) fail(errno, name);
    DIR* dir = ::fdopendir(reading.get());
    if (dir == nullptr) fail(errno, name);
    reading.release();
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(dir);
  }
  for (const std::string& entry_name : names)
    remove_tree_at(folder.get(), entry_name);
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail(errno, name);
}

UniqueFd make_folders_beneath(int dir_fd, std::string_view relative) {
  UniqueFd folder = open_folder(dir_fd, ".", relative);
  for (std::string_view name : names_of(relative)) {
    if (::mkdirat(folder.get(), std::string(name).c_str(), 0777) != 0 && errno != EEXIST)
      fail(errno, relative);
    folder = open_folder(folder.get(), name, relative);
  }
  return folder;
}

}  // namespace files
