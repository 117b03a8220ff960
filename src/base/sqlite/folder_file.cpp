/*
 * Routes SQLite's file calls for folder names to calls relative to an open descriptor.
 * folder_vfs() runs install(), which saves four of the unix VFS's calls in the real_ pointers,
 * puts the folder_ functions in their place and registers a copy of that VFS. Each folder_
 * function then hands its path to parse(): a match is handled through the descriptor, anything
 * else goes to the saved call. The replaced calls belong to the unix VFS itself, so they also run
 * for connections that never asked for the folder VFS.
 */
#include "base/sqlite/folder_file.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/private_entry.hpp"

namespace sqlite {

namespace {

constexpr std::string_view kPrefix = "/proc/self/fd/";
constexpr const char* kVfsName = "folder";

// A name of the folder form: the folder's descriptor and the file's name in it ("" for the
// folder itself, as SQLite asks when it syncs the folder after making a journal).
struct FolderName {
  int fd;
  std::string name;
};

// "/proc/self/fd/7/index.sqlite" gives {7, "index.sqlite"} and "/proc/self/fd/7" gives {7, ""}.
// nullopt means the path is not of this form, and callers then leave it to the unix VFS.
std::optional<FolderName> parse(const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  if (!rest.starts_with(kPrefix)) return std::nullopt;
  rest.remove_prefix(kPrefix.size());
  const std::size_t slash = rest.find('/');
  const std::string_view digits = rest.substr(0, slash);
  int fd = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // from_chars stops at the first character it cannot use and accepts a minus sign, so "7x" is
  // refused by the test on end and "-1" by the test on fd.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || fd < 0)
    return std::nullopt;
  const std::string_view name = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  return FolderName{fd, std::string(name)};
}

using OpenFn = int (*)(const char*, int, int);
using AccessFn = int (*)(const char*, int);
using StatFn = int (*)(const char*, struct stat*);
using UnlinkFn = int (*)(const char*);

// The unix VFS's own calls, kept for names of other forms.
OpenFn real_open = nullptr;
AccessFn real_access = nullptr;
StatFn real_stat = nullptr;
UnlinkFn real_unlink = nullptr;
sqlite3_vfs* unix_vfs = nullptr;

int folder_open(const char* path, int flags, int mode) {
  const std::optional<FolderName> folder = parse(path);
  if (!folder) return real_open(path, flags, mode);
  // SQLite closes what it gets here, so it is given a new descriptor for the folder, not the
  // caller's own.
  if (folder->name.empty()) return ::openat(folder->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int fd = ::openat(folder->fd, folder->name.c_str(),
                          flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat st {};
  // The checks read the opened descriptor, not the name, so they hold for the very file SQLite
  // will use even if the name is replaced meanwhile.
  const bool fits =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && files::is_private(st);
  if (fits) return fd;
  ::close(fd);
  // Set after close(), which may change errno itself.
  errno = EPERM;
  return -1;
}

int folder_access(const char* path, int mode) {
  const std::optional<FolderName> folder = parse(path);
  if (!folder) return real_access(path, mode);
  const char* name = folder->name.empty() ? "." : folder->name.c_str();
  struct stat st {};
  if (::fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A link counts as existing, even one that leads nowhere, because the fstatat above looked at
  // the link itself.
  if (mode == F_OK) return 0;
  // faccessat without flags would follow the link and answer for its target.
  if (S_ISLNK(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  return ::faccessat(folder->fd, name, mode, 0);
}

// A link is not examined as what it leads to, nor as itself: SQLite would take its mode for the
// database's and give that to the journal it makes.
int folder_stat(const char* path, struct stat* st) {
  const std::optional<FolderName> folder = parse(path);
  if (!folder) return real_stat(path, st);
  // An empty name means the folder, which is already open, so its descriptor answers directly.
  if (folder->name.empty()) return ::fstat(folder->fd, st);
  if (::fstatat(folder->fd, folder->name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISLNK(st->st_mode)) return 0;
  errno = ELOOP;
  return -1;
}

int folder_unlink(const char* path) {
  const std::optional<FolderName> folder = parse(path);
  if (!folder) return real_unlink(path);
  if (folder->name.empty()) {
    errno = EISDIR;
    return -1;
  }
  // Removes the name itself: a link goes, its target stays. With flags 0 a directory is refused.
  return ::unlinkat(folder->fd, folder->name.c_str(), 0);
}

// The full name of a folder name is itself; the unix VFS would resolve /proc/self/fd/<N> to the
// folder's path at this moment, which is what must not be used.
int folder_full_pathname(sqlite3_vfs*, const char* path, int size, char* out) {
  if (!parse(path)) return unix_vfs->xFullPathname(unix_vfs, path, size, out);
  const std::size_t length = std::strlen(path);
  // The terminating NUL needs room too: a path of 20 characters does not fit a size of 20.
  if (size <= 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  return SQLITE_OK;
}

// Swaps one entry of the unix VFS's call table and returns the earlier one, cast back to its real
// type. Fn must match the signature SQLite uses for that name, since the casts hide a mismatch
// from the compiler.
template <class Fn>
Fn replace_call(const char* name, Fn replacement) {
  const sqlite3_syscall_ptr before = unix_vfs->xGetSystemCall(unix_vfs, name);
  if (before == nullptr ||
      unix_vfs->xSetSystemCall(unix_vfs, name,
                               reinterpret_cast<sqlite3_syscall_ptr>(replacement)) != SQLITE_OK)
    throw std::runtime_error(std::string("sqlite: cannot replace the unix VFS's ") + name);
  return reinterpret_cast<Fn>(before);
}

// SQLite keeps the pointer it is given at registration, not a copy, so the object must live as
// long as the process.
sqlite3_vfs folder_vfs_object;

void install() {
  if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite: cannot initialise");
  unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr) throw std::runtime_error("sqlite: no unix VFS");
  real_open = replace_call<OpenFn>("open", &folder_open);
  real_access = replace_call<AccessFn>("access", &folder_access);
  real_stat = replace_call<StatFn>("stat", &folder_stat);
  real_unlink = replace_call<UnlinkFn>("unlink", &folder_unlink);
  // The copy keeps the unix VFS's sizes, data and methods, so files are still opened by its code
  // and reach the replaced calls. Only the list link, the name and the full-name method differ.
  folder_vfs_object = *unix_vfs;
  folder_vfs_object.pNext = nullptr;
  folder_vfs_object.zName = kVfsName;
  folder_vfs_object.xFullPathname = &folder_full_pathname;
  if (sqlite3_vfs_register(&folder_vfs_object, /*makeDflt=*/0) != SQLITE_OK)
    throw std::runtime_error("sqlite: cannot register the folder VFS");
}

}  // namespace

// Applies the same rules to the name as parse(), which has to recognise the result. The number in
// it is only good while file.folder stays open; once closed, it could stand for another file.
std::string folder_filename(const FolderFile& file) {
  if (!file.folder || !*file.folder)
    throw std::invalid_argument("sqlite: folder file without a folder");
  if (file.name.empty() || file.name.find('/') != std::string::npos || file.name == "." ||
      file.name == "..")
    throw std::invalid_argument("sqlite: a folder file's name is one plain name: " + file.name);
  return std::string(kPrefix) + std::to_string(file.folder->get()) + "/" + file.name;
}

const char* folder_vfs() {
  // Threads that arrive during the first call wait until install() is done.
  static std::once_flag once;
  std::call_once(once, install);
  return kVfsName;
}

}  // namespace sqlite
