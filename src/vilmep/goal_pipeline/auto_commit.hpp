// The goal's commit: exactly the files the goal changed (what its file tools and the commands it
// ran changed in the project between the goal's start and now), with a one-line title and the
// explanation of every change.
//
//   CommitOutcome outcome = co_await run_auto_commit();   // the last step of a goal
//
// It runs when the goal asked for it (#commit) or the project's `auto_commit` setting is on,
// never with #no-commit, and only when the goal changed a file. A merge, rebase, cherry-pick,
// revert or bisect in progress means no commit: it says so and lists the goal's files. The
// commit is built in a scratch index from HEAD and the changed files' content as the snapshot
// read it, so what the user staged stays staged and out of it, and the staging area's entries of
// the committed files are then brought in line. Left out, and named: a file that held the
// user's uncommitted changes before the goal (they cannot be told apart), a file that changed
// after the goal wrote it (another writer), a file git reads settings from, a file no tool or
// command of the goal changed (the user's edits, deletes and renames) and a file only the
// project's own commands made (test reports, coverage files). A hook's change to the goal's
// files is named and kept; what a hook added beside them is named and taken out again. It says
// when the branch changed while the goal ran, and when a commit made meanwhile already holds
// the goal's changes. Records that name a file the goal did not change are left out of the
// message; a changed file without a record is described as such. Every problem is printed (and
// mostly logged) and the step returns kFailed, with its cause in one line in
// WorkflowState::goal_not_committed; only cancellation passes through. A commit made that leaves
// out files of the goal's, or leaves the staging area showing the committed files' earlier
// content, says what it committed and what it left in WorkflowState::goal_commit_caveat (the
// latter also in goal_staging_behind). git runs on
// worker threads, as `git -C <project root>`, with paths after "--" or on standard input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

enum class CommitOutcome {
  kNone,       // no commit was due, or the goal changed no file
  kCommitted,  // the commit was made
  kFailed,     // a commit was due and was not made (the user was told why; goal_not_committed)
};

aio::Awaitable<CommitOutcome> run_auto_commit();

// Whether the goal's commit is due: #commit or the project's auto_commit setting, and no
// #no-commit.
bool commit_due();

// The commit message: the title, a blank line, then a "Modified files:" block for the records
// that are not deleted and a "Deleted files:" block for the others, each record as "  - path"
// and its explanation's lines indented by four spaces, a blank line after each record; the whole
// text without terminal control sequences (as the screen shows model text) and stripped of white
// space at both ends.
std::string build_commit_message(std::string_view title, const std::vector<FileDelta>& deltas);

}  // namespace vilmep::goal_pipeline
