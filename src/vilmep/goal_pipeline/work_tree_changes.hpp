// What a goal changed, seen through snapshots of the project's files: the snapshot taken just
// before the goal writes code (with a word about files of its plan that hold the user's
// uncommitted changes), and at any later moment the files that differ from it, whatever changed
// them. The change list, the no-change check, the lists of files a failed or cancelled goal
// leaves changed and the commit all use this set.
//
//   co_await take_start_snapshot();                     // after the plan is accepted
//   GoalChanges changes = co_await current_goal_changes();
//   for (const WorkTreeChange& change : changes.changed) ...
//
// Loop thread; files are read and git runs on worker threads.
#pragma once

#include <memory>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep::goal_pipeline {

struct GoalChanges {
  // The files the goal changed, in path order.
  std::vector<WorkTreeChange> changed;
  // What else changed since the goal's start, in path order: files only the project's own
  // commands made, and the changes no tool or command of the goal made (checkpoints/
  // goal_changes.hpp).
  std::vector<WorkTreeChange> project_outputs;
  std::vector<WorkTreeChange> others;
  // The snapshot they were told from; null when the goal has no start snapshot.
  std::shared_ptr<const WorkTreeSnapshot> now;
};

// Takes the goal's start snapshot into the goal record. Then, in a git repository, names the
// files of the plan that hold changes not in HEAD (yellow), adding when a commit is due that the
// commit leaves them out. A snapshot that cannot be taken is logged; the goal then knows only
// what its file tools did.
aio::Awaitable<void> take_start_snapshot();

// The files the goal changed until now (checkpoints/goal_changes.hpp), from a fresh snapshot
// when the goal has a start snapshot; the files no file tool captured get what they held before
// the goal saved in the current checkpoint. Throws what the snapshot throws (cancellation).
aio::Awaitable<GoalChanges> current_goal_changes();

}  // namespace vilmep::goal_pipeline
