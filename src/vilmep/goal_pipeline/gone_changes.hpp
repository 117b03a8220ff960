// Where the goal's changes went when they left the work tree: the files the goal wrote that hold
// again what they held before it (the user stashed them, reset them, moved them away), each
// with where the goal's version is now when that can be found: in a stash, or at another path.
//
//   const std::string lines = describe_gone(gone_changes(issue, changes, root));
//   if (!lines.empty()) cout(lines, "yellow");
//
// Blocking (files are read, git runs): worker threads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vilmep/goal_pipeline/work_tree_changes.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

// A file whose goal's change is no longer in the work tree.
struct GoneChange {
  std::string path;
  // Where the goal's version is: "stash@{0}", or the path it was moved to ("moved to b.py" is
  // said); "" when it is nowhere to be found.
  std::string in_stash;
  std::string moved_to;
  bool operator==(const GoneChange&) const = default;
};

// The files the goal wrote (content it left, or a removal) that are none of `changes.changed`
// and no longer hold what the goal left there, in path order; for each, the newest of the
// repository's first ten stashes that holds the goal's version of that path, and the file
// another hand made since the goal began that holds it. Never throws but for cancellation: what
// cannot be read is not found.
std::vector<GoneChange> gone_changes(const Issue& issue, const GoalChanges& changes,
                                     const std::filesystem::path& root);

// The lines that say so, "" for none:
//   The goal's changes to these files are no longer in the work tree (stashed, reset or moved
//   since the goal wrote them):
//     - api.py (its version is in your stash: stash@{0})
std::string describe_gone(const std::vector<GoneChange>& gone);

}  // namespace vilmep::goal_pipeline
