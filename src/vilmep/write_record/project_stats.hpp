// What each entry of the project was at one moment, by its status alone (kind, mode, inode, size,
// modification and change times), without reading it: taken just before a confined command
// starts, so that when it ends each path its write report names can be told unchanged since then
// (the same entry, never written, renamed over or had its mode changed: any of those sets its
// change time) or changed meanwhile by someone else. Bytes on disk are what count: nothing goes
// through git or its conversions.
//
//   ProjectStats before = ProjectStats::take(root_fd);   // just before the command
//   ...
//   if (before.unchanged(root_fd, "src/a.py")) ...       // after it
//
// The program's own folder (.vilmep at the root) is left out, and a repository's folder (.git,
// at any depth) is recorded but not entered. At most kMaxEntries entries are recorded; a path
// beyond them, or in a folder that could not be read, is unknown and never counts as unchanged.
// Blocking: worker threads; take() reads the folders with up to three threads of its own besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace vilmep {

// The status of one entry, as far as a change to it would alter it.
struct EntryIdentity {
  mode_t mode = 0;  // kind and permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const EntryIdentity&) const = default;

  static EntryIdentity of(const struct stat& status);
};

class ProjectStats {
 public:
  static constexpr std::size_t kMaxEntries = 2'000'000;

  // The entries below the open project folder `root_fd` now (links not followed).
  static ProjectStats take(int root_fd, std::size_t max_entries = kMaxEntries);

  // Whether every entry below the root was recorded.
  bool complete() const noexcept { return complete_; }
  const std::map<std::string, EntryIdentity>& entries() const noexcept { return entries_; }

  // What `relative` ("src/a.py") was when the record was taken: none when nothing was there or
  // the path is unknown (see known()).
  std::optional<EntryIdentity> at(std::string_view relative) const;
  // Whether the record can tell what was at `relative`: it was recorded, or its folder was read
  // whole and held no such entry.
  bool known(std::string_view relative) const;

  // Whether `relative` below `root_fd` is now what the record says it was: the same entry, or
  // absent then and now. False for an unknown path.
  bool unchanged(int root_fd, std::string_view relative) const;

 private:
  std::map<std::string, EntryIdentity> entries_;
  // Folders (and the root, "") whose entries were all recorded.
  std::set<std::string> read_whole_;
  bool complete_ = true;
};

// The folder part of `relative` ("src" for "src/a.py", "" for "a.py").
std::string_view parent_folder(std::string_view relative);

// The status of `relative` below `root_fd` now, reached through no link (the last name itself
// may be a link); none when nothing is there or a folder on the way is not a folder.
std::optional<EntryIdentity> entry_identity(int root_fd, std::string_view relative);

}  // namespace vilmep
