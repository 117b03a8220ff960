// The status of every entry below the project's root as one walk found it (project_walk.hpp),
// held compactly and found by path: what the look around a command compares before and after it.
// A project of 300,000 entries takes about 30 MB here, a third of what a map of paths takes.
//
//   const WalkedEntries before = WalkedEntries::take(root_fd, {.stop = stop});
//   if (const std::optional<std::size_t> at = before.index_of("src/a.py"))
//     use(before.identity(*at));
//
// Blocking: worker threads (the walk reads folders with threads of its own). Read-only once
// taken: share it between threads as a const object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/project_walk.hpp"

namespace vilmep {

class WalkedEntries {
 public:
  // Every entry below the open project folder `root_fd` now; with more than
  // options.max_entries it is not whole (see overflowed()).
  static WalkedEntries take(int root_fd, const WalkOptions& options);

  // How many entries were found; each has an index below that.
  std::size_t size() const noexcept { return size_; }
  // Whether every folder was read whole (none unreadable, too deep or past the bound) and the walk
  // was not stopped.
  bool complete() const noexcept { return complete_; }
  // Whether the walk stopped at options.max_entries: entries past it are not known.
  bool overflowed() const noexcept { return overflowed_; }

  // The index of the entry at `path` ("src/a.py"); none when the walk found none there.
  std::optional<std::size_t> index_of(std::string_view path) const;
  std::string_view path(std::size_t index) const;
  const EntryIdentity& identity(std::size_t index) const;

 private:
  struct Stored {
    std::uint32_t path_at = 0;
    std::uint32_t path_size = 0;
    EntryIdentity identity;
  };
  // What one walker found: its paths one after another, and its entries.
  struct Part {
    std::string paths;
    std::vector<Stored> entries;
  };
  class Sink;

  // The part that holds the entry of `index`.
  std::size_t part_of(std::size_t index) const;
  void build_table();

  std::array<Part, kWalkers> parts_;
  // The index of each part's first entry.
  std::array<std::size_t, kWalkers> first_{};
  std::size_t size_ = 0;
  bool complete_ = true;
  bool overflowed_ = false;
  // Open addressing by the path's hash: each slot holds an index plus one, 0 when empty.
  std::vector<std::uint32_t> slots_;
};

}  // namespace vilmep
