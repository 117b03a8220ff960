// What this process itself changed in the project's folders (the entries its applies and its own
// folder's set-up made, removed or replaced), so that a later look at a folder's change time can
// tell its own changes from someone else's: a folder whose change time is the one this process's
// last change left, after an unbroken run of its own changes, was changed by nobody else during
// that run, and only the names the run touched can differ.
//
//   { const OwnFolderChange own(folder_fd, "a.txt"); ::renameat2(...); }   // noted
//   if (only_own_changes(device, inode, ctime_ns, since_ns, "b.txt")) ...
//
// Process-wide, guarded; bounded: past kMostOwnNames names every run is forgotten, so that more
// counts as changed by someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace vilmep {

inline constexpr std::size_t kMostOwnNames = 100'000;

// One change this process makes to the folder open at `folder_fd`: the entry `name` made,
// removed or replaced in it. Made just before the change, ended right after it.
class OwnFolderChange {
 public:
  OwnFolderChange(int folder_fd, std::string name);
  ~OwnFolderChange();
  OwnFolderChange(const OwnFolderChange&) = delete;
  OwnFolderChange& operator=(const OwnFolderChange&) = delete;

 private:
  int folder_fd_;
  std::string name_;
  struct stat before_ {};
  bool known_ = false;
};

// Whether every change to the folder (`device`, `inode`) since the change time `since_ns` was
// this process's own, none of them to `name`, given the folder's change time now, `ctime_ns`.
bool only_own_changes(std::uint64_t device, std::uint64_t inode, std::int64_t ctime_ns,
                      std::int64_t since_ns, std::string_view name);

}  // namespace vilmep
