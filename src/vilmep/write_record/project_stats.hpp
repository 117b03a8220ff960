// What each entry of the project was at one moment, by its status alone (kind, mode, inode, size,
// modification and change times), without reading it, so that later each path can be told
// unchanged since then (the same entry, never written, renamed over or had its mode changed: any
// of those sets its change time) or changed meanwhile by someone else: take() records every entry
// (a goal's start), since_now() the moment alone (a confined command's start, whose write report
// is judged against it). Bytes on disk are what count: nothing goes through git or its
// conversions.
//
//   ProjectStats start = ProjectStats::take(root_fd);
//   ...
//   if (start.unchanged(root_fd, "src/a.py")) ...
//
// The program's own folder (.vilmep at the root) is left out, and a repository's folder (.git,
// at any depth) is recorded but not entered. At most kMaxEntries entries are recorded; a path
// beyond them, or in a folder that could not be read, is unknown and never counts as unchanged.
//
// since_now() reads nothing of the project: it records a moment, so that its cost does not grow
// with the project, and each entry asked about later is judged by itself against it. Anything
// done to an entry sets its change time (a write, a mode change, a rename of it or over it, a new
// name for it), and anything made in, removed from or renamed in a folder sets the folder's:
//   - an entry whose change time lies before the moment is what it was then, if its name in its
//     folder was: the folder's change time lies before the moment too, or the entry's own (then
//     it was not renamed there since), and so on up to the root;
//   - one changed since is changed (`EntryIdentity::changed`), whoever changed it;
//   - a name absent now was absent then if its folder is what it was and holds the same names:
//     the folder's change time lies before the moment, or all that changed it since were this
//     process's own applies (own_folder_changes.hpp) of other names. Else it may have been there.
// A change in the very tick of the file clock the moment falls in counts as a change.
//
//   ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());
//
// Blocking: worker threads; take() reads the folders with up to three threads of its own besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "base/files/unique_fd.hpp"

namespace vilmep {

// The status of one entry, as far as a change to it would alter it.
struct EntryIdentity {
  mode_t mode = 0;  // kind and permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  // Only from a record of a moment: changed since the moment, so that it equals no entry seen
  // now; with inode 0, what was there then is not known (it may have been nothing).
  bool changed = false;
  bool operator==(const EntryIdentity&) const = default;

  static EntryIdentity of(const struct stat& status);
  // The bytes a copy of its content takes: a regular file's size; 0 for any other kind.
  std::uint64_t file_bytes() const;
};

class ProjectStats {
 public:
  static constexpr std::size_t kMaxEntries = 2'000'000;

  // The entries below the open project folder `root_fd` now (links not followed).
  static ProjectStats take(int root_fd, std::size_t max_entries = kMaxEntries);

  // The moment now, for the project open at `root_fd` (see the top of this file): a file made in
  // the empty folder `scratch_fd`, on the project's file system, is touched until its change
  // time moves on (a tick of the file clock, bounded), so that whatever changes from here on
  // shows a change time no earlier than the moment, and whatever changed before, an earlier one.
  // Throws std::system_error.
  static ProjectStats since_now(int root_fd, int scratch_fd);

  // Whether this is a record of a moment, whose entries are judged when asked.
  bool of_a_moment() const noexcept { return root_ != nullptr; }
  // The moment, as a change time in nanoseconds (0 for a record of every entry).
  std::int64_t moment_ns() const noexcept { return moment_ns_; }

  // Whether every entry below the root was recorded.
  bool complete() const noexcept { return complete_; }
  const std::map<std::string, EntryIdentity>& entries() const noexcept { return entries_; }

  // What `relative` ("src/a.py") was when the record was taken: none when nothing was there or
  // the path is unknown (see known()).
  std::optional<EntryIdentity> at(std::string_view relative) const;
  // Whether the record can tell what was at `relative`: it was recorded, or its folder was read
  // whole and held no such entry.
  bool known(std::string_view relative) const;

  // The entries below the folder `relative` (not the folder itself) then, in path order, folders
  // before what they hold; for a record of a moment, those below it now, each judged.
  std::vector<std::pair<std::string, EntryIdentity>> below(const std::string& relative) const;

  // Whether `relative` below `root_fd` is now what the record says it was: the same entry, or
  // absent then and now. False for an unknown path.
  bool unchanged(int root_fd, std::string_view relative) const;

 private:
  std::map<std::string, EntryIdentity> entries_;
  // Folders (and the root, "") whose entries were all recorded.
  std::set<std::string> read_whole_;
  bool complete_ = true;
  // A record of a moment: the project, and the moment (a change time).
  std::shared_ptr<const files::UniqueFd> root_;
  std::int64_t moment_ns_ = 0;
  // The folder whose chain was last judged the one at its path then, kept open (shared by copies).
  struct JudgedFolder;
  std::shared_ptr<JudgedFolder> judged_folder_;

  std::optional<EntryIdentity> judged(std::string_view relative) const;
  std::optional<EntryIdentity> judged_in_known_folder(std::string_view relative) const;
};

// The folder part of `relative` ("src" for "src/a.py", "" for "a.py").
std::string_view parent_folder(std::string_view relative);

// The folder that holds `relative` below `root_fd`, reached through no link, and the entry's
// name in it, for the *at calls on that entry (the last name itself may be a link): `folder` is
// `root_fd` for a name of the root, else `holder`, opened O_PATH. None when a folder on the way
// is missing or not a folder.
struct EntryPlace {
  files::UniqueFd holder;
  int folder = -1;
  std::string name;
};
std::optional<EntryPlace> entry_place(int root_fd, std::string_view relative);

// The status of `relative` below `root_fd` now, reached through no link (the last name itself
// may be a link); none when nothing is there or a folder on the way is not a folder.
std::optional<EntryIdentity> entry_identity(int root_fd, std::string_view relative);

}  // namespace vilmep
