// What a confined MCP server, which runs beside the goals for as long as vilmep does and writes the
// project without an overlay, may not change there: every repository's folder in the project (a
// `.git` at any depth, found by a bounded walk that enters none of them), the files git reads its
// settings from that lie in the project, git's folder where a `.git` file at the root names one in
// the project, and vilmep's settings file are bound read-only over the project (the folders on the
// way to a settings file stay writable). The program's own folder is made where the project has
// none yet, so that the confinement hides it. Where the walk stops early (too many entries, too
// long, a folder it cannot read, more repositories than can each be bound), the answer says why:
// the repositories it did not reach would be writable, so the server is not confined unasked.
//
//   const std::string cut = keep_repositories_read_only(root, confinement, own_files);
//   if (!cut.empty()) ... ask first ...
//
// Blocking (the project is walked): worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/confinement.hpp"

#include "vilmep/confinement/protected_files.hpp"

namespace vilmep {

// How far the walk for repositories' folders goes before it stops early.
struct RepositoryWalkBounds {
  std::size_t max_entries = 2'000'000;
  std::chrono::milliseconds max_time{10'000};
  // Each one found is bound read-only: a mount of the server's each.
  std::size_t max_found = 1000;
};

// Adds to `confinement` the read-only binds of what a server of the project `root` may not
// change. `own_files`: vilmep's and git's own files for the project (protected_files.hpp), of
// which the git settings files that lie in the project are bound. Answers why the walk for
// repositories' folders stopped early, "" when it did not. Never throws.
std::string keep_repositories_read_only(const std::filesystem::path& root,
                                        process::Confinement& confinement,
                                        const std::vector<ProtectedFile>& own_files,
                                        const RepositoryWalkBounds& bounds = {});

}  // namespace vilmep
