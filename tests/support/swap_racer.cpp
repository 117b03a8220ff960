#include "tests/support/swap_racer.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>

namespace vilmep::testing {

namespace fs = std::filesystem;

namespace {

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

SwapRacer::SwapRacer(fs::path entry, const fs::path& target, std::chrono::microseconds pause)
    : entry_(std::move(entry)), link_(entry_.string() + ".racer-link") {
  fs::create_symlink(target, link_);
  const fs::path target_copy = target;
  thread_ = std::thread([this, target_copy, pause] {
    const fs::path fresh = entry_.string() + ".racer-fresh";
    std::error_code ec;
    while (!stopping_.load() && exchange(entry_, link_)) {
      swaps_.fetch_add(1);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      // A program that renamed a new file over the name while the link stood there replaced the
      // link: a new one takes the old file's place, so that the race goes on.
      if (!fs::is_symlink(entry_, ec) && !fs::is_symlink(link_, ec)) {
        fs::remove(fresh, ec);
        fs::create_symlink(target_copy, fresh, ec);
        fs::rename(fresh, link_, ec);
      }
    }
  });
}

SwapRacer::~SwapRacer() {
  stop();
}

void SwapRacer::stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  thread_.join();
  // An odd number of exchanges left the link under the entry's name.
  std::error_code ec;
  if (fs::is_symlink(entry_, ec)) exchange(entry_, link_);
  fs::remove(link_, ec);
  fs::remove(entry_.string() + ".racer-fresh", ec);
}

}  // namespace vilmep::testing
