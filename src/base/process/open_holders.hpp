// Which running programs hold given files open: the open descriptors this process may see in
// /proc (its own user's programs; every program's for root), matched by device and inode, this
// process's own left out. For telling, before a file is replaced, whether someone's program
// would go on writing a file no name leads to.
//
//   std::map<FileId, std::vector<Holder>> held = process::open_holders({{dev, ino}});
//   for (const Holder& one : held[{dev, ino}]) say(one.pid, one.name);
//
// The look is bounded (kMaxLookedAt descriptors in all): a machine with more open is looked at
// in part. Blocking: worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace process {

// A file by its device and inode, as stat(2) gives them.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

// A program that holds a file open: its process id and the name the kernel gives it (comm).
struct Holder {
  pid_t pid = 0;
  std::string name;
  bool operator==(const Holder&) const = default;
};

inline constexpr std::size_t kMaxLookedAt = 200000;

// The programs holding each of `files` open, for those that some program holds.
std::map<FileId, std::vector<Holder>> open_holders(const std::set<FileId>& files);

}  // namespace process
