// The names below a project root of the files that have several names (hard links), found by one
// walk: which other names inside the project a file of several names has, where applying a
// command's report must know them (write_plan.hpp). The walk reads every folder once, follows no
// link, enters neither the program's own folder (.vilmep at the root), a repository's folder
// (.git at any depth) nor another file system, and stops after kMaxEntries entries.
//
//   const LinkedNames linked = LinkedNames::find(root_fd);
//   for (const std::string& path : linked.names(device, inode)) ...
//
// Blocking: worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vilmep {

class LinkedNames {
 public:
  static constexpr std::size_t kMaxEntries = 2'000'000;

  // The files of several names below the open folder `root_fd`, their paths after `prefix` (a
  // folder below the project root, "" for the root itself). Never throws: a folder that cannot
  // be read is left out, and the result is then not complete.
  static LinkedNames find(int root_fd, const std::string& prefix = "",
                          std::size_t max_entries = kMaxEntries);

  // The paths (relative to the root, "/" between names) of the file `device`, `inode`, in path
  // order; none when it has no name found.
  std::vector<std::string> names(std::uint64_t device, std::uint64_t inode) const;

  // Whether every entry below the root was looked at.
  bool complete() const noexcept { return complete_; }

 private:
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::string> names_;
  bool complete_ = true;
};

}  // namespace vilmep
