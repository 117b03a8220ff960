/*
 * Reads the smoke setting once per process and hands out uniquely named temporary folders, which
 * one static owner records and deletes at exit.
 */
#include "smoke.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace bench {

namespace fs = std::filesystem;

namespace {

// The private folders, removed at exit.
class Folders {
 public:
  ~Folders() {
    for (const fs::path& folder : made_) {
      // A failed removal is ignored here so that the remaining folders still go.
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  }
  fs::path make(std::string_view name) {
    std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern is the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed: " + pattern);
    const std::lock_guard lock(mutex_);
    return made_.emplace_back(pattern);
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> made_;
};

}  // namespace

bool smoke() {
  static const bool on = [] {
    const char* value = std::getenv("VILMEP_BENCH_SMOKE");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return on;
}

fs::path private_folder(std::string_view name) {
  static Folders folders;
  return folders.make(name);
}

}  // namespace bench
