// Finding what a project's runs kept: `.vilmep/kept/<run>/<which>/<path>`, in whichever run's kept
// folder holds it, for tests that check a command's or the user's version was kept.
//
//   EXPECT_EQ(kept_copy(root, "replaced", "a.txt"), "mine\n");
//   const fs::path kept = kept_file(root, "unapplied", "api.py");  // empty when none keeps it
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// The entry `path` below the kept folder `which` ("replaced", "unapplied", "unfinished") of some
// run of the project at `root`; empty when no run keeps it.
inline std::filesystem::path kept_file(const std::filesystem::path& root, const std::string& which,
                                       const std::string& path) {
  std::error_code ec;
  for (const auto& run : std::filesystem::directory_iterator(root / ".vilmep/kept", ec)) {
    const std::filesystem::path file = run.path() / which / path;
    std::error_code missing;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, missing))) return file;
  }
  return {};
}

// What that entry holds when it is a file; "(none)" when no run keeps a file there.
inline std::string kept_copy(const std::filesystem::path& root, const std::string& which,
                             const std::string& path) {
  const std::filesystem::path file = kept_file(root, which, path);
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
    return "(none)";
  return read_file(file);
}

}  // namespace vilmep::testing
