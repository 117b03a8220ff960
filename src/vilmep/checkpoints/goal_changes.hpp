// What a goal changed: what differs in the project between the goal's start and now in the files
// the goal wrote, by its file tools or the commands it ran (write_record/goal_writes.hpp), with the
// files its tools left changed; apart from it, what else changed meanwhile: the outputs of the
// project's own commands and the changes no tool or command of the goal made (the user's). And
// copies, in the current checkpoint, of what the files no file tool captured held before the
// goal.
//
//   WorkTreeSnapshot now = WorkTreeSnapshot::take(root, list_files, issue.start_snapshot.get());
//   std::vector<WorkTreeChange> changed = goal_changed_files(issue, &now);
//   checkpoint_earlier_contents(issue, changed);
//
// Blocking (files are read, git runs): worker threads.
#pragma once

#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep {

// The paths that differ between the goal's start snapshot and `now`, and the files the goal's
// tools wrote or deleted that differ from what they held before (these also cover files git
// ignores, and a goal whose snapshots are missing or were taken differently), and the files the
// goal's commands wrote where no snapshot looks (files git ignores) but those that hold what the
// goal's oldest checkpoint copy of them holds (a revert put them back), each in one list,
// in path order. A file rewritten with the same bytes is no change. A change's kind comes from
// the snapshots, else from whether the file existed before and exists now.
struct SortedChanges {
  // The files the goal wrote (its tools, the commands it ran); not one that the goal left in
  // place and someone else deleted.
  std::vector<WorkTreeChange> goal;
  // The files only the project's own commands made or changed (Issue::project_outputs).
  std::vector<WorkTreeChange> project_outputs;
  // What no tool or command of the goal changed: the user's edits, deletes and renames.
  std::vector<WorkTreeChange> others;
};
SortedChanges sort_goal_changes(const Issue& issue, const WorkTreeSnapshot* now);

// The goal's list of sort_goal_changes.
std::vector<WorkTreeChange> goal_changed_files(const Issue& issue, const WorkTreeSnapshot* now);

// For each of `changes` that no file tool captured, saves what it held before the goal (from the
// start snapshot, through git) into the current checkpoint, or records it there as new; once per
// path and checkpoint. Without a current checkpoint or a start snapshot taken through git nothing
// is saved. Failures are logged; never throws.
void checkpoint_earlier_contents(const Issue& issue, const std::vector<WorkTreeChange>& changes);

}  // namespace vilmep
