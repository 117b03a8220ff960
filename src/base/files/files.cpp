#include "base/files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/renames.hpp"
#include "base/files/unique_fd.hpp"

namespace files {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

// Writes every byte; answers errno on failure, 0 on success.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads `fd` to its end, handing each chunk to `sink`. Throws std::system_error naming `path`.
template <class Sink>
void for_each_chunk(int fd, const fs::path& path, Sink&& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

constexpr int kMaxLinks = 40;

// The components of `p` in order, without the root.
void push_components(std::deque<std::string>& out, const fs::path& p, bool front) {
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path())
    parts.push_back(part.string());
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::string read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno(errno, p);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: read again with more room
  }
}

constexpr std::string_view kTempInfix = ".tmp.";
constexpr std::size_t kTempHexDigits = 8;

// ".NAME.tmp.<pid>.<8 hex digits>": the temporary sibling write_atomic writes NAME through.
std::string temp_name(const fs::path& target) {
  std::random_device rd;
  return fmt::format(".{}{}{}.{:0{}x}", target.filename().string(), kTempInfix, ::getpid(),
                     static_cast<std::uint32_t>(rd()), kTempHexDigits);
}

// The writer's pid when `entry` has the form of a temporary file of `name`; else 0.
pid_t temp_owner(std::string_view entry, std::string_view name) {
  if (!entry.starts_with('.')) return 0;
  entry.remove_prefix(1);
  if (!entry.starts_with(name)) return 0;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kTempInfix)) return 0;
  entry.remove_prefix(kTempInfix.size());
  const std::size_t dot = entry.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || entry[0] == '0') return 0;
  pid_t pid = 0;
  for (char c : entry.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view hex = entry.substr(dot + 1);
  if (hex.size() != kTempHexDigits) return 0;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

// Whether a process with this pid exists (EPERM: it does, run by someone else).
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Removes the temporary files of `name` in `dir_fd` that a killed writer left: regular files
// whose writer's pid names no process and whose lock nobody holds (a writer locks its file from
// the moment it exists to its rename, which also covers a writer whose pids we cannot see). A
// pid taken again by a new process keeps the file until a later write. Best effort.
void remove_stale_temps(int dir_fd, std::string_view name) {
  const int scan_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan_fd < 0) return;
  DIR* dir = ::fdopendir(scan_fd);
  if (dir == nullptr) {
    ::close(scan_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t pid = temp_owner(e->d_name, name);
    if (pid > 0 && !process_exists(pid)) stale.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& entry : stale) {
    UniqueFd fd(::openat(dir_fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    ::unlinkat(dir_fd, entry.c_str(), 0);
  }
}

// Where a write to `path` lands: `path` itself, or with a symbolic link there the file its chain
// of links ends at, existing or not. Throws std::system_error (ELOOP) for a loop.
fs::path write_destination(const fs::path& path) {
  fs::path target = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (links == kMaxLinks) throw_errno(ELOOP, path);
    const fs::path next = read_link(target);
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
}

std::optional<std::string> passwd_home(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

NotRegularFileError::NotRegularFileError(const fs::path& path, mode_t mode)
    : std::runtime_error(
          fmt::format("{} is {}, not a regular file", path.string(), file_type_name(mode))),
      kind_(file_type_name(mode)) {}

FileTooLargeError::FileTooLargeError(const fs::path& path, std::uintmax_t limit)
    : std::runtime_error(fmt::format("{} is larger than {} bytes", path.string(), limit)),
      limit_(limit) {}

std::uintmax_t regular_file_size(int fd, const fs::path& path,
                                 std::optional<std::uintmax_t> max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw NotRegularFileError(path, st.st_mode);
  const auto size = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
  if (max_bytes && size > *max_bytes) throw FileTooLargeError(path, *max_bytes);
  return size;
}

std::string read_regular_file(int fd, const fs::path& path, std::size_t max_bytes) {
  regular_file_size(fd, path, max_bytes);
  std::optional<std::string> content = read_file_at_most(fd, path, max_bytes);
  if (!content) throw FileTooLargeError(path, max_bytes);
  return std::move(*content);
}

std::string read_regular_file(const fs::path& path, std::size_t max_bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, path);
  return read_regular_file(fd.get(), path, max_bytes);
}

std::string read_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, path);
  return read_file(fd.get(), path);
}

std::optional<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, path);
  return read_file_at_most(fd.get(), path, max_bytes);
}

std::optional<std::string> read_file_at_most(int fd, const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (out.size() <= max_bytes) {  // a file that grew is read only to one byte past the limit
    const std::size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

namespace {

// write_atomic's work once the folder is open: `name` in `dir_fd`, whose status is `existing`
// (null: there is none). Errors name `path`.
void replace_in_folder(int dir_fd, const std::string& name, std::string_view data,
                       const struct stat* existing, const AtomicWriteOptions& options,
                       const fs::path& path) {
  const std::string tmp = temp_name(name);
  UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       existing != nullptr || options.mode ? 0600 : options.new_file_mode));
  if (fd.get() < 0) throw_errno(errno, path);
  ::flock(fd.get(), LOCK_EX | LOCK_NB);  // held until closed: marks the file as in use

  int err = 0;
  if (options.mode) {
    if (::fchmod(fd.get(), *options.mode & 07777) != 0) err = errno;
  } else if (existing != nullptr && ::fchmod(fd.get(), existing->st_mode & 07777) != 0) {
    err = errno;
  }
  if (err == 0) err = write_all(fd.get(), data);
  if (err == 0 && options.times && ::futimens(fd.get(), options.times->data()) != 0) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (err == 0 &&
      (options.replace ? ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str())
                       : rename_noreplace(dir_fd, tmp.c_str(), dir_fd, name.c_str())) != 0)
    err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    throw_errno(err, path);
  }
  fd.close();  // the data is synced: a late close error changes nothing
  ::fsync(dir_fd);
  remove_stale_temps(dir_fd, name);
}

}  // namespace

void write_atomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  const fs::path target = write_destination(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) throw_errno(errno, path);
  replace_in_folder(dir_fd.get(), target.filename().string(), data, exists ? &st : nullptr, options,
                    path);
}

void write_atomic_at(int dir_fd, const std::string& name, std::string_view data,
                     const AtomicWriteOptions& options) {
  struct stat st {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) throw_errno(errno, name);
  if (exists && !options.replace) throw_errno(EEXIST, name);
  if (exists && S_ISLNK(st.st_mode)) throw_errno(ELOOP, name);
  if (exists && S_ISDIR(st.st_mode)) throw_errno(EISDIR, name);
  replace_in_folder(dir_fd, name, data, exists ? &st : nullptr, options, name);
}

namespace {

// Copies the regular file `in` from where it stands to its size `size` into `out` from where it
// stands, data alone at their offsets, so that the holes of a sparse file stay holes, and leaves
// both at the end of what was copied. Answers false, having copied nothing, where `out` is not a
// regular file empty from where it stands (holes there would keep what it held).
bool copy_sparse(int in, int out, off_t size, const fs::path& from, const fs::path& to) {
  struct stat written {};
  const off_t start = ::lseek(in, 0, SEEK_CUR);
  const off_t out_at = ::lseek(out, 0, SEEK_CUR);
  if (start < 0 || out_at < 0 || ::fstat(out, &written) != 0 || !S_ISREG(written.st_mode) ||
      written.st_size > out_at) {
    return false;
  }
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<off_t>(size - start, 1, 1 << 20)));
  off_t end = std::max(start, size);
  for (off_t at = start; at < end;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) data = at;                // the file system cannot say: all data
    if (data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (at = data; at < hole;) {
      const ssize_t n = ::pread(
          in, buf.data(), static_cast<std::size_t>(std::min<off_t>(hole - at, buf.size())), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno(errno, from);
      if (n == 0) {  // shorter than at the start: the copy ends where it did
        end = at;
        break;
      }
      for (ssize_t put = 0; put < n;) {
        const ssize_t m = ::pwrite(out, buf.data() + put, static_cast<std::size_t>(n - put),
                                   out_at + (at - start) + put);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) throw_errno(errno, to);
        put += m;
      }
      at += n;
    }
  }
  if (::ftruncate(out, out_at + (end - start)) != 0) throw_errno(errno, to);
  ::lseek(in, end, SEEK_SET);
  ::lseek(out, out_at + (end - start), SEEK_SET);
  return true;
}

}  // namespace

void copy_with_metadata(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno(errno, from);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, from);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, from);  // before `to` is touched
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_errno(errno, to);
  copy_with_metadata(in.get(), std::move(out), from, to);
}

void copy_with_metadata(int in, UniqueFd out, const fs::path& from, const fs::path& to,
                        std::optional<std::uintmax_t> max_bytes) {
  struct stat st {};
  if (::fstat(in, &st) != 0) throw_errno(errno, from);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, from);
  if (max_bytes) regular_file_size(in, from, max_bytes);
  // The size at the start bounds the copy (a special file without one is read to its end).
  const bool sized = S_ISREG(st.st_mode);
  std::uintmax_t left = static_cast<std::uintmax_t>(std::max<off_t>(st.st_size, 0));
  if (sized && copy_sparse(in, out.get(), st.st_size, from, to)) left = 0;
  char buf[65536];
  while (!sized || left > 0) {
    const std::size_t want =
        sized ? static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buf, left)) : sizeof buf;
    const ssize_t n = ::read(in, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, from);
    }
    if (n == 0) break;
    if (int err = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))))
      throw_errno(err, to);
    if (sized) left -= static_cast<std::uintmax_t>(n);
  }
  if (max_bytes) regular_file_size(in, from, max_bytes);  // grown past the limit meanwhile
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno(errno, to);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw_errno(errno, to);
  if (int err = out.close()) throw_errno(err, to);
}

void write_over(int in, int out, const fs::path& from, const fs::path& to) {
  struct stat source {};
  if (::fstat(in, &source) != 0) throw_errno(errno, from);
  if (!S_ISREG(source.st_mode)) throw_errno(EINVAL, from);
  struct stat target {};
  if (::fstat(out, &target) != 0) throw_errno(errno, to);
  if (!S_ISREG(target.st_mode)) throw_errno(EINVAL, to);
  std::vector<char> buf(std::size_t{1} << 20);
  off_t at = 0;
  while (at < source.st_size) {
    const ssize_t n =
        ::pread(in, buf.data(),
                static_cast<std::size_t>(std::min<off_t>(source.st_size - at, buf.size())), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, from);
    if (n == 0) break;  // shorter than at the start: the new content ends here
    for (ssize_t put = 0; put < n;) {
      const ssize_t m =
          ::pwrite(out, buf.data() + put, static_cast<std::size_t>(n - put), at + put);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) throw_errno(errno, to);
      put += m;
    }
    at += n;
  }
  if (::ftruncate(out, at) != 0) throw_errno(errno, to);
  if (::fchmod(out, source.st_mode & 07777) != 0) throw_errno(errno, to);
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::futimens(out, times) != 0) throw_errno(errno, to);
  if (::fsync(out) != 0) throw_errno(errno, to);
}

std::string read_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  std::string out;
  for_each_chunk(fd, path, [&](std::string_view chunk) { out.append(chunk); });
  return out;
}

void append_file(const fs::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(errno, path);
  if (int err = write_all(fd.get(), data)) throw_errno(err, path);
  if (int err = fd.close()) throw_errno(err, path);
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return false;
  throw_errno(err, path);
}

fs::path real_path(const fs::path& absolute) {
  if (!absolute.is_absolute())
    throw std::invalid_argument("not an absolute path: " + absolute.string());
  if (absolute.native().find('\0') != std::string::npos)
    throw std::invalid_argument("embedded null byte");
  std::deque<std::string> pending;
  push_components(pending, absolute, false);
  fs::path result = "/";  // absolute, normal, and no link among its existing components
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path candidate = result / part;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) throw_errno(errno, candidate);
      result = std::move(candidate);  // missing: kept as written; later names are still examined
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      result = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) throw_errno(ELOOP, absolute);
    const fs::path target = read_link(candidate);
    if (target.is_absolute()) result = "/";
    push_components(pending, target, true);
  }
  return result;
}

bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  if (auto pw = passwd_home(nullptr)) return fs::path(*pw);
  throw std::runtime_error("cannot determine the home directory");
}

std::string expand_user(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const std::size_t end = std::min(path.find('/'), path.size());
  const std::string name(path.substr(1, end - 1));
  std::optional<std::string> home;
  if (name.empty()) {
    try {
      home = home_directory().string();
    } catch (const std::runtime_error&) {
      return std::string(path);
    }
  } else {
    home = passwd_home(name.c_str());
    if (!home) return std::string(path);
  }
  while (home->size() > 1 && home->ends_with('/'))
    home->pop_back();
  if (*home == "/" && end < path.size()) home->clear();
  std::string out = *home + std::string(path.substr(end));
  return out.empty() ? "/" : out;
}

std::string expand_vars(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$' || i + 1 >= path.size()) {
      out += path[i++];
      continue;
    }
    std::size_t name_begin = i + 1;
    std::size_t name_end = name_begin;
    std::size_t ref_end;
    if (path[name_begin] == '{') {
      const std::size_t close = path.find('}', name_begin + 1);
      if (close == std::string_view::npos) {
        out += path[i++];
        continue;
      }
      name_begin += 1;
      name_end = close;
      ref_end = close + 1;
    } else {
      while (name_end < path.size() && is_name_char(path[name_end]))
        ++name_end;
      if (name_end == name_begin) {
        out += path[i++];
        continue;
      }
      ref_end = name_end;
    }
    const std::string name(path.substr(name_begin, name_end - name_begin));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out += path.substr(i, ref_end - i);
    }
    i = ref_end;
  }
  return out;
}

}  // namespace files
