/*
 * Records the identity of entries below an open root folder, and later tells whether an entry
 * still matches. ProjectStats::take runs a Walk that fills the entry map and the set of folders
 * read to their end. known() needs both, to tell an entry that was absent from one the walk did
 * not reach, and unchanged() trusts a comparison only after known() agrees. Paths are relative to
 * the root, joined by "/", and the root itself is the empty string.
 */
#include "vilmep/session/project_stats.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

// Folders nested deeper than this are not entered (each holds a descriptor while it is read).
constexpr int kDeepestFolder = 256;

// Widened before multiplying, so 2 s and 5 ns give 2'000'000'005 without overflow in a narrower
// type.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Fills the containers of the ProjectStats under construction through references, so it must not
// outlive them. Once `complete` is false it stays false.
struct Walk {
  std::map<std::string, EntryIdentity>& entries;
  std::set<std::string>& read_whole;
  std::size_t max_entries;
  bool complete = true;

  // Records what the open folder `dir_fd` (at `prefix`, "" or ending in "/") holds.
  void folder(int dir_fd, const std::string& prefix, int depth) {
    // Opening "." again gives the stream a descriptor and read position of its own, so closedir
    // leaves `dir_fd` usable for the subfolders below.
    files::UniqueFd reading(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
    if (dir == nullptr) {
      complete = false;
      return;
    }
    // The stream owns the descriptor from here; without the release it would be closed twice.
    reading.release();
    std::vector<std::string> folders;
    bool whole = true;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (prefix.empty() && name == VILMEP_DIR) continue;
      // Tested when a further entry turns up, so a folder that exactly fills the limit still
      // counts as read whole.
      if (entries.size() >= max_entries) {
        whole = false;
        break;
      }
      struct stat status {};
      if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry removed since readdir named it simply counts as absent; other failures leave
        // the folder not wholly read.
        if (errno != ENOENT) whole = false;
        errno = 0;
        continue;
      }
      std::string path = prefix + std::string(name);
      entries.insert_or_assign(path, EntryIdentity::of(status));
      // A .git folder is recorded but not entered, so known() answers false for ".git/HEAD" while
      // `complete` is unaffected.
      if (S_ISDIR(status.st_mode) && name != ".git") folders.push_back(std::move(path));
    }
    if (errno != 0) whole = false;
    ::closedir(dir);
    // Stored without the trailing slash, "src/" as "src", to match what parent_folder returns.
    if (whole)
      read_whole.insert(prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1));
    complete = complete && whole;
    for (const std::string& path : folders) {
      if (depth >= kDeepestFolder) {
        complete = false;
        return;
      }
      const std::string name = path.substr(prefix.size());
      // O_NOFOLLOW makes the open fail if the folder has become a link since it was examined.
      const files::UniqueFd below(
          ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) {
        complete = false;
        continue;
      }
      folder(below.get(), path + "/", depth + 1);
    }
  }
};

}  // namespace

// The change time is included because a rewrite that keeps the size and puts the modification time
// back still alters it.
EntryIdentity EntryIdentity::of(const struct stat& status) {
  return {.mode = status.st_mode,
          .device = static_cast<std::uint64_t>(status.st_dev),
          .inode = static_cast<std::uint64_t>(status.st_ino),
          .size = static_cast<std::int64_t>(status.st_size),
          .mtime_ns = nanoseconds(status.st_mtim),
          .ctime_ns = nanoseconds(status.st_ctim)};
}

ProjectStats ProjectStats::take(int root_fd, std::size_t max_entries) {
  ProjectStats stats;
  Walk walk{stats.entries_, stats.read_whole_, max_entries};
  walk.folder(root_fd, "", 0);
  stats.complete_ = walk.complete;
  return stats;
}

// None means either absent or not recorded; known() tells which.
std::optional<EntryIdentity> ProjectStats::at(std::string_view relative) const {
  const auto found = entries_.find(std::string(relative));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

bool ProjectStats::known(std::string_view relative) const {
  if (entries_.contains(std::string(relative))) return true;
  const std::string_view parent = parent_folder(relative);
  if (read_whole_.contains(std::string(parent))) return true;
  if (parent.empty()) return false;
  // Below an entry that was not a folder, or that did not exist, nothing was there either.
  if (const auto folder = entries_.find(std::string(parent)); folder != entries_.end())
    return !S_ISDIR(folder->second.mode);
  // Climbs until some ancestor settles it: with "a" read whole and no "a/b" in it, "a/b/c" is
  // known to have been absent.
  return known(parent);
}

// Two empty answers compare equal, so an entry absent both then and now is unchanged.
bool ProjectStats::unchanged(int root_fd, std::string_view relative) const {
  if (!known(relative)) return false;
  return at(relative) == entry_identity(root_fd, relative);
}

// "src/a.cpp" gives "src" and "a.cpp" gives an empty view, the root. The result points into the
// argument's characters and lives no longer than they do.
std::string_view parent_folder(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::optional<EntryIdentity> entry_identity(int root_fd, std::string_view relative) {
  const std::string_view parent = parent_folder(relative);
  const std::string name(parent.empty() ? relative : relative.substr(parent.size() + 1));
  files::UniqueFd folder;
  try {
    // O_PATH is enough for fstatat and needs no read permission on the folder.
    folder = files::open_beneath(root_fd, parent, O_PATH | O_DIRECTORY);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryIdentity::of(status);
}

}  // namespace vilmep
