// What a goal changed: whatever differs in the project between the goal's start and now, by any
// means (its file tools, the commands it ran, formatters, generators), with the files its tools
// left changed; and copies, in the current checkpoint, of what the files no file tool captured
// held before the goal.
//
//   WorkTreeSnapshot now = WorkTreeSnapshot::take(root, list_files, issue.start_snapshot.get());
//   std::vector<WorkTreeChange> changed = goal_changed_files(issue, &now);
//   checkpoint_earlier_contents(issue, changed);
//
// Blocking (files are read, git runs): worker threads.
#pragma once

#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/work_tree_snapshot.hpp"

namespace vilmep {

// The files the goal changed, in path order: the paths that differ between the goal's start
// snapshot and `now`, and the files its tools wrote or deleted that differ from what they held
// before (these also cover files git ignores, and a goal whose snapshots are missing or were
// taken differently). A file rewritten with the same bytes is no change. A change's kind comes
// from the snapshots, else from whether the file existed before and exists now.
std::vector<WorkTreeChange> goal_changed_files(const Issue& issue, const WorkTreeSnapshot* now);

// For each of `changes` that no file tool captured, saves what it held before the goal (from the
// start snapshot, through git) into the current checkpoint, or records it there as new; once per
// path and checkpoint. Without a current checkpoint or a start snapshot taken through git nothing
// is saved. Failures are logged; never throws.
void checkpoint_earlier_contents(const Issue& issue, const std::vector<WorkTreeChange>& changes);

}  // namespace vilmep
