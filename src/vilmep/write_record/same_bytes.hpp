// Whether a file a confined command wrote holds the very bytes the project's file holds, read no
// further than that takes: only where either file holds data (the holes of sparse files are
// skipped: two holes are equal unread), and no further than the first difference.
//
//   if (same_bytes(ours.get(), theirs.get(), size)) ...   // no change
//   SameBytesFound found = compare_rewritten(root_fd, layer, report);  // before the lock
//
// compare_rewritten compares, before a report is applied and outside its lock, each file of the
// report with the project's file at its path where both have the same size and mode, so that the
// plan (write_plan.hpp) finds the answer ready for every file whose project entry did not change
// meanwhile. Blocking reads: worker threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/process/overlay.hpp"

#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

// Whether the first `size` bytes of the open files `a` and `b` are equal. False when either
// cannot be read that far.
bool same_bytes(int a, int b, std::int64_t size);

// Whether the command's open file `ours` bears the marks of the project's open file `theirs` that a
// change alone of them is: the same modification time, or one its own writing gave it (from
// `moment_ns`, when the command began, to now: a file written back with the same bytes is no
// change), and the same extended attributes but the overlay's own. A time set to another moment
// (touch -r, touch -d) or a changed attribute is a change.
bool same_marks(int ours, int theirs, std::int64_t moment_ns);

// What a comparison found for one path: the project's entry it was made against, and whether the
// command's file held the same bytes.
struct SameBytesAnswer {
  EntryIdentity project;
  bool same = false;
};
using SameBytesFound = std::map<std::string, SameBytesAnswer>;

// Compares the files of `report` (the report of `layer`, by project paths) with the project's
// files at the same paths below `root_fd` where their size and mode agree, bytes and marks
// (same_marks, against the command's start `moment_ns`); a path inside a folder the command
// renamed is left to the plan. Never throws (a file that cannot be read has no answer).
SameBytesFound compare_rewritten(int root_fd, const RunLayer& layer,
                                 const process::WriteReport& report, std::int64_t moment_ns);

}  // namespace vilmep
