#include "base/process/overlay.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"
#include "base/process/internal/overlay_mounts.hpp"

namespace process {
namespace {

using files::UniqueFd;

struct Named {
  std::string name;
  struct stat status {};
};

// The entries of the open folder `dir_fd` (not "." and ".."), in byte order of their names, with
// their status (links not followed), at most `most` of them: `*cut` is set when it held more.
// Entries that vanish meanwhile are left out. Throws std::system_error when the folder cannot be
// listed.
std::vector<Named> folder_entries(int dir_fd, std::size_t most = SIZE_MAX, bool* cut = nullptr) {
  UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
  if (dir == nullptr) throw std::system_error(errno, std::generic_category(), "list a folder");
  reading.release();
  std::vector<Named> found;
  for (;;) {
    errno = 0;  // readdir says an error only through errno; a vanished entry's fstatat sets it too
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (found.size() == most) {
      if (cut != nullptr) *cut = true;
      break;
    }
    Named named{std::string(name), {}};
    if (::fstatat(dir_fd, entry->d_name, &named.status, AT_SYMLINK_NOFOLLOW) == 0)
      found.push_back(std::move(named));
  }
  const int failed = errno;
  ::closedir(dir);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "list a folder");
  std::sort(found.begin(), found.end(),
            [](const Named& a, const Named& b) { return a.name < b.name; });
  return found;
}

bool is_whiteout(const struct stat& status) {
  return S_ISCHR(status.st_mode) && status.st_rdev == makedev(0, 0);
}

// The overlay's attribute `name` ("opaque", "redirect") of the open folder: with userxattr the
// attribute is in the user namespace, a mount of root's uses the trusted one. None when unset.
std::optional<std::string> overlay_attribute(int folder_fd, const char* name) {
  for (const char* space : {"user.overlay.", "trusted.overlay."}) {
    const std::string attribute = std::string(space) + name;
    char value[PATH_MAX];
    const ssize_t n = ::fgetxattr(folder_fd, attribute.c_str(), value, sizeof value);
    if (n >= 0) return std::string(value, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool is_opaque(int folder_fd) {
  return overlay_attribute(folder_fd, "opaque") == "y";
}

// The lower folder `lower`'s entry `name` ("" the root's).
std::string lower_path(const std::string& lower, std::string_view name) {
  return lower.empty() ? std::string(name) : lower + "/" + std::string(name);
}

WrittenKind kind_of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return WrittenKind::kFile;
  if (S_ISLNK(status.st_mode)) return WrittenKind::kLink;
  if (S_ISDIR(status.st_mode)) return WrittenKind::kFolder;
  if (is_whiteout(status)) return WrittenKind::kRemoved;
  return WrittenKind::kOther;
}

// Folders nested deeper than this in the upper folder are not read (each holds a descriptor).
constexpr int kDeepestFolder = 256;

// Reads the upper folder `dir_fd`, shown at `prefix`; `lower` is the lower folder it merges
// with (none: it hides whatever the lower layer holds there).
void read_folder(int dir_fd, const std::string& prefix, const std::optional<std::string>& lower,
                 std::size_t max_entries, int depth, WriteReport& report) {
  if (depth > kDeepestFolder) {
    report.complete = false;
    return;
  }
  std::vector<Named> entries;
  bool cut = false;
  try {
    entries = folder_entries(dir_fd, max_entries - report.entries.size(), &cut);
  } catch (const std::system_error&) {
    report.complete = false;
    return;
  }
  if (cut) report.complete = false;
  for (const Named& entry : entries) {
    if (report.entries.size() >= max_entries) {
      report.complete = false;
      return;
    }
    WrittenEntry written{prefix + entry.name, kind_of(entry.status), entry.status.st_mode};
    written.size = static_cast<std::int64_t>(entry.status.st_size);
    written.blocks = static_cast<std::int64_t>(entry.status.st_blocks);
    written.inode = entry.status.st_ino;
    written.links = entry.status.st_nlink;
    if (written.kind != WrittenKind::kFolder) {
      report.entries.push_back(std::move(written));
      continue;
    }
    const UniqueFd folder(
        ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      report.entries.push_back(std::move(written));
      report.complete = false;
      continue;
    }
    std::optional<std::string> below_lower;
    if (lower) below_lower = lower_path(*lower, entry.name);
    if (is_opaque(folder.get())) {
      written.kind = WrittenKind::kOpaqueFolder;
      below_lower.reset();
    } else if (const std::optional<std::string> redirect =
                   overlay_attribute(folder.get(), "redirect")) {
      // An absolute redirect names the folder from the root; another, by its name in the lower
      // folder of its own folder.
      std::optional<std::string> origin;
      if (redirect->starts_with('/')) {
        origin = redirect->substr(1);
      } else if (lower) {
        origin = lower_path(*lower, *redirect);
      }
      if (!origin || !internal::plain_names(*origin)) {
        report.complete = false;
        continue;
      }
      if (origin != below_lower) {
        written.kind = WrittenKind::kRenamedFolder;
        written.origin = *origin;
        below_lower = std::move(origin);
      }
    }
    const std::string below = written.path + "/";
    report.entries.push_back(std::move(written));
    read_folder(folder.get(), below, below_lower, max_entries, depth + 1, report);
  }
}

// Makes the folder `name` of `dir_fd` and every folder below it searchable and writable by their
// owner, so that what they hold can be removed.
void open_up_folders(int dir_fd, const std::string& name, const struct stat& status) {
  if ((status.st_mode & S_IRWXU) != S_IRWXU &&
      ::fchmodat(dir_fd, name.c_str(), (status.st_mode & 07777) | S_IRWXU, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), name);
  }
  const UniqueFd folder(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw std::system_error(errno, std::generic_category(), name);
  for (const Named& entry : folder_entries(folder.get()))
    if (S_ISDIR(entry.status.st_mode)) open_up_folders(folder.get(), entry.name, entry.status);
}

// The path through which the entry `name` of the open folder `dir_fd` is reached for the
// attribute calls, which take no folder descriptor: the folder's own /proc link, then the name.
std::string entry_path(int dir_fd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

bool is_overlay_attribute(std::string_view name) {
  return name.starts_with("user.overlay.") || name.starts_with("trusted.overlay.");
}

// The names of the extended attributes of `path` (links not followed); none where the file
// system keeps none.
std::vector<std::string> attribute_names(const std::string& path, const std::string& name) {
  std::vector<char> names(1024);
  ssize_t size = 0;
  for (;;) {
    size = ::llistxattr(path.c_str(), names.data(), names.size());
    if (size >= 0) break;
    if (errno == ENOTSUP) return {};
    if (errno != ERANGE || names.size() > (std::size_t{1} << 20))
      throw std::system_error(errno, std::generic_category(), name);
    names.resize(names.size() * 4);
  }
  std::vector<std::string> out;
  for (ssize_t at = 0; at < size;) {
    std::string attribute(names.data() + at);
    at += static_cast<ssize_t>(attribute.size()) + 1;
    out.push_back(std::move(attribute));
  }
  return out;
}

}  // namespace

void strip_overlay_attributes(int dir_fd, const std::string& name) {
  const std::string path = entry_path(dir_fd, name);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), name);
  std::vector<std::string> overlay_names = attribute_names(path, name);
  std::erase_if(overlay_names, [](const std::string& a) { return !is_overlay_attribute(a); });
  if (overlay_names.empty()) return;
  const mode_t mode = status.st_mode & 07777;
  const bool opened_up = !S_ISLNK(status.st_mode) && (mode & S_IWUSR) == 0 &&
                         ::chmod(path.c_str(), mode | S_IWUSR) == 0;
  int failed = 0;
  for (const std::string& attribute : overlay_names) {
    if (::lremovexattr(path.c_str(), attribute.c_str()) != 0 && errno != ENODATA && failed == 0)
      failed = errno;
  }
  if (opened_up) ::chmod(path.c_str(), mode);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), name);
}

WriteReport read_write_report(int upper_fd, std::size_t max_entries) {
  WriteReport report;
  read_folder(upper_fd, "", std::string(), max_entries, 0, report);
  return report;
}

std::optional<std::string> copied_up_from(int dir_fd, const std::string& name) {
  const UniqueFd file(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::optional<std::string> origin = overlay_attribute(file.get(), "origin");
  if (origin && origin->empty()) return std::nullopt;  // a mark alone, without a handle
  return origin;
}

bool is_copied_up(int dir_fd, const std::string& name) {
  const UniqueFd file(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return file && overlay_attribute(file.get(), "origin").has_value();
}

int open_copied_up_original(int mount_fd, const std::string& handle) {
  // The record: a version (0), a mark (0xfb), its length, flags, the handle's type, the file
  // system's identifier (16 bytes), then the handle's own bytes.
  constexpr std::size_t kHeader = 5 + 16;
  const auto* bytes = reinterpret_cast<const unsigned char*>(handle.data());
  if (handle.size() <= kHeader || bytes[0] != 0 || bytes[1] != 0xfb || bytes[2] != handle.size() ||
      handle.size() - kHeader > MAX_HANDLE_SZ) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t size = handle.size() - kHeader;
  std::vector<unsigned char> storage(sizeof(file_handle) + size);
  auto* wanted = reinterpret_cast<file_handle*>(storage.data());
  wanted->handle_bytes = static_cast<unsigned>(size);
  wanted->handle_type = bytes[4];
  std::memcpy(wanted->f_handle, bytes + kHeader, size);
  return ::open_by_handle_at(mount_fd, wanted, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

void remove_overlay_folder(int dir_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), name);
  }
  if (S_ISDIR(status.st_mode)) open_up_folders(dir_fd, name, status);
  files::remove_tree_at(dir_fd, name);
}

}  // namespace process
