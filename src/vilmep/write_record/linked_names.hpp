// The names below a folder of the files that have several names (hard links), found by one bounded
// walk: which other names inside the project a file of several names has, where applying a
// command's report must know them (write_plan.hpp), and where the names of vilmep's and git's own
// files lie (confinement/protected_names.hpp). The walk reads every folder once, follows no link,
// leaves out the program's own folder (.vilmep at the project root), looks closer only at the
// files of folders on the file systems named (a hard link never leaves its file system), and stops
// early past its bounds (entries, time, names, depth) or at a folder it cannot read, saying where.
//
//   const LinkedNames linked = LinkedNames::find(root_fd, {.devices = {device}});
//   for (const std::string& path : linked.names(device, inode)) ...
//   if (!linked.cut().empty()) ...   // some names may be missing
//
// Blocking: worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vilmep {

// A file by its device and inode.
using FileKey = std::pair<std::uint64_t, std::uint64_t>;

struct LinkedNameSearch {
  // The file systems whose files are looked at (by device); none: the root's.
  std::set<std::uint64_t> devices;
  // The files whose names are wanted; none: every file of several names.
  std::set<FileKey> only;
  // Where the walk's paths begin: the folder's path below the project root ("" for the root, whose
  // own folder .vilmep is left out).
  std::string prefix;
  std::size_t max_entries = 2'000'000;
  std::chrono::milliseconds max_time{10'000};
  std::size_t max_names = 2'000'000;
  bool operator==(const LinkedNameSearch&) const = default;
};

class LinkedNames {
 public:
  // The names of files of several names below the open folder `root_fd`. Never throws: where the
  // walk stops early, cut() says why.
  static LinkedNames find(int root_fd, const LinkedNameSearch& search = {});

  // The paths (the search's prefix, then "/" between names) of the file `device`, `inode`, in path
  // order; none when it has no name found.
  std::vector<std::string> names(std::uint64_t device, std::uint64_t inode) const;

  // Every name found, with its file, in the order found.
  const std::vector<std::pair<std::string, FileKey>>& all() const noexcept { return names_; }

  // Why the walk stopped early ("after 2000000 entries", "at a folder it could not read, src");
  // "" when it read everything.
  const std::string& cut() const noexcept { return cut_; }
  // Whether it stopped early for want of time alone (a busy machine), which another walk may not.
  bool out_of_time() const noexcept { return out_of_time_; }

 private:
  std::vector<std::pair<std::string, FileKey>> names_;
  // The places in names_ by file, then path.
  std::vector<std::size_t> by_file_;
  std::string cut_;
  bool out_of_time_ = false;
};

}  // namespace vilmep
