// The goal's version of each file it changed, for its commit: HEAD's version with the goal's kept
// edits put in (checkpoints/goal_edits.hpp), where they apply and still stand in the file as it
// is now, its blob written to the repository; else why the file is left out.
//
//   std::map<std::string, GoalVersion> versions =
//       goal_versions(repo, issue, changes.changed, *now, root, stop);
//
// Blocking (files are read, git runs): worker threads.
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/git/git.hpp"

#include "vilmep/goal_pipeline/commit_plan.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep::goal_pipeline {

// The goal's kept edits of each of `changed` put into HEAD's version (read from `now`), the
// blobs they make written to the repository, where they still stand in the file as it is now. A
// file is left out (judged whole) when it has no complete record, when it cannot be read, or when
// a command of the goal changed it after its tools' last edit and it no longer holds what that
// command left.
std::map<std::string, GoalVersion> goal_versions(const git::Repository& repo, const Issue& issue,
                                                 const std::vector<WorkTreeChange>& changed,
                                                 const WorkTreeSnapshot& now,
                                                 const std::filesystem::path& root,
                                                 std::stop_token stop);

}  // namespace vilmep::goal_pipeline
