// What git holds of a project's paths now, for a confined command's report: which of them it can
// give back as they are (tracked, the same in HEAD, the staging area and the work tree) or
// ignores, whose kept copies the bound of `.vilmep/kept` may remove (kept_copies.hpp); and which
// it tracks at all, names that existed whatever the project holds there now (write_plan.hpp).
//
//   GitHeld held = git_held(root, {"a.txt", "build/out.o"});
//   if (held.restorable.contains("build/out.o")) ...
//
// Blocking: worker threads.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vilmep {

struct GitHeld {
  std::set<std::string> restorable;
  std::set<std::string> tracked;
};

// What git holds of `paths` (relative to `root`). Outside a repository, or where git fails,
// nothing: every path is then the user's only copy, and none is tracked. Never throws.
GitHeld git_held(const std::filesystem::path& root, const std::vector<std::string>& paths);

}  // namespace vilmep
