// Reading the status of every entry below a folder of the project without reading any file, with
// a few threads: what ProjectStats::take records, and what the look around a command that writes
// the project directly compares before and after it.
//
//   class Counted : public WalkSink { ... };      // told of each entry and each folder read
//   Counted counted;
//   const WalkEnd end = walk_project(root_fd, counted, {.stop = stop});
//   if (!end.whole()) ...   // end.past_max_entries, end.unreadable, end.too_deep, end.stopped
//
// Entries are named by their path below the folder ("src/a.py"), links are not followed, a
// repository's folder (.git, in any case, at any depth) is named but not entered, and nothing
// deeper than 256 folders is entered. At the project's root the program's own folder (.vilmep) is
// left out.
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

// How a walk ended: whole, or why some entries went unnamed (more than one may hold).
struct WalkEnd {
  // An entry lay past options.max_entries.
  bool past_max_entries = false;
  // A folder could not be opened or read to its end.
  bool unreadable = false;
  // A folder lay deeper than the walk enters.
  bool too_deep = false;
  // The stop was requested before every folder was read.
  bool stopped = false;

  // Whether every entry was named.
  bool whole() const noexcept { return !past_max_entries && !unreadable && !too_deep && !stopped; }
};

// Tells `sink` of every entry below the open folder `root_fd`; answers how the walk ended.
WalkEnd walk_project(int root_fd, WalkSink& sink, const WalkOptions& options = {});

}  // namespace vilmep
