// A racer that exchanges a folder or file with a symbolic link leading elsewhere, over and over,
// on a thread of its own: the shape of another process (a user sharing the checkout, a command
// left running) that swaps a name between a program's check and its use.
//
//   SwapRacer racer(root / ".vilmep", outside);   // .vilmep and a link to `outside` take turns
//   ... use the folder ...
//   racer.stop();                                  // .vilmep is the real folder again
//
// The exchange is one renameat2(RENAME_EXCHANGE), so the name always exists: as the entry, or as
// the link. A program that replaced the link by renaming a file over the name gets a new link
// in the race. swaps() counts the exchanges made so far.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace vilmep::testing {

class SwapRacer {
 public:
  // Starts swapping `entry` (which must exist) with a link to `target`, pausing `pause` after
  // each exchange (none: as fast as it can).
  SwapRacer(std::filesystem::path entry, const std::filesystem::path& target,
            std::chrono::microseconds pause = std::chrono::microseconds(0));
  ~SwapRacer();
  SwapRacer(const SwapRacer&) = delete;
  SwapRacer& operator=(const SwapRacer&) = delete;

  // Stops and leaves the entry under its own name, the link removed.
  void stop();
  std::size_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path entry_;
  std::filesystem::path link_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> swaps_{0};
  std::thread thread_;
};

}  // namespace vilmep::testing
