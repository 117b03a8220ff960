// Reading the status of every entry below a folder of the project without reading any file, with
// a few threads: what ProjectStats::take records, and what the look around a command that writes
// the project directly compares before and after it.
//
//   class Counted : public WalkSink { ... };      // told of each entry and each folder read
//   Counted counted;
//   const bool whole = walk_project(root_fd, counted, {.stop = stop});
//
// Entries are named by their path below the folder ("src/a.py"), links are not followed, a
// repository's folder (.git, at any depth) is named but not entered, and nothing deeper than 256
// folders is entered. At the project's root the program's own folder (.vilmep) is left out.
//
// Blocking: worker threads. The sink is told from up to kWalkers threads at once, each with its
// own walker number, so that it can keep what each thread found apart without a lock.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

#include <sys/stat.h>

namespace vilmep {

// Most threads that read folders at once, the caller's included.
inline constexpr std::size_t kWalkers = 4;

class WalkSink {
 public:
  // The entry at `path`, read by walker `walker` (below kWalkers).
  virtual void entry(std::size_t walker, const std::string& path, const struct stat& status) = 0;
  // The folder at `path` ("" for the one walked) has been read; `whole`: all its entries were
  // named.
  virtual void folder_read(std::size_t walker, const std::string& path, bool whole) = 0;

 protected:
  ~WalkSink() = default;
};

struct WalkOptions {
  // Entries named at most; past it the walk names no more.
  std::size_t max_entries = 2'000'000;
  // The folder walked is the project's root, whose own folder is left out.
  bool project_root = true;
  // Once requested, no more folders are read.
  std::stop_token stop;
};

// Tells `sink` of every entry below the open folder `root_fd`. Answers whether all were named:
// false when a folder could not be read, was too deep, lay past max_entries or the walk was
// stopped.
bool walk_project(int root_fd, WalkSink& sink, const WalkOptions& options = {});

}  // namespace vilmep
