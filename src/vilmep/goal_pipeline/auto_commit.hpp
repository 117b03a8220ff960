// The goal's commit: stages every file the goal changed, removes the files it deleted from the
// index, and commits with a one-line title and the explanation of every change.
//
//   co_await run_auto_commit();   // the last step of a goal, after the build step
//
// It runs when the goal asked for it (#commit) or the project's `auto_commit` setting is on,
// never with #no-commit, and only when the goal reported changes; when the staged index then
// equals HEAD (the changes rewrote files as committed) it ends quietly, without asking for a
// title or committing. It never fails the goal: every problem is printed (and mostly logged) and
// the step returns; only cancellation passes through.
//
// The change records come from the model, so each path must resolve inside the project root
// (links followed) and may not start with "-"; otherwise nothing is staged or committed. Only
// records naming a file that this goal's own tools created, changed or deleted (the goal
// record's `modified_files`) are staged and described; the others are left out (logged), and
// when none is left the step ends quietly. A kept file is staged when it exists and removed from
// the index when it is gone, whatever its record says; the message describes it so. git runs on
// worker threads, as `git -C <project root>` with "--" before paths and the message on standard
// input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

aio::Awaitable<void> run_auto_commit();

// The commit message: the title, a blank line, then a "Modified files:" block for the records
// that are not deleted and a "Deleted files:" block for the others, each record as "  - path"
// and its explanation's lines indented by four spaces, a blank line after each record; the whole
// text without terminal control sequences (as the screen shows model text) and stripped of white
// space at both ends.
std::string build_commit_message(std::string_view title, const std::vector<FileDelta>& deltas);

}  // namespace vilmep::goal_pipeline
