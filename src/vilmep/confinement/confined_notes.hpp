// What a confined command's answer adds about the way it saw the project, told from what it
// printed: a folder rename that the overlay refused where it cannot redirect folders ("Invalid
// cross-device link", EXDEV; mv works), and a write into a project, or a part of it, that is
// read-only to it ("Read-only file system", EROFS: a step that only reads, or what no overlay can
// be had over, with why and what would let it write there); and what it changed of what its
// home's caches held, which was removed after it (confined_home.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vilmep/write_record/command_overlay.hpp"

namespace vilmep {

// How a confined command saw the project.
enum class ProjectView {
  kOverlay,    // through an overlay, its writes applied afterwards (write_report.hpp)
  kNoOverlay,  // read-only: no overlay can be had over the project (OverlayPlan::problem)
  kReadOnly,   // read-only (a step that only reads)
};

// What the answer of a confined command that saw the project as `view` and printed `out` and
// `err` adds about that; "" when nothing. `folders_renamed`: whether its overlay renames folders
// in place. What no overlay can be had over is read_only_parts_note's.
std::string confined_note(ProjectView view, std::string_view out, std::string_view err,
                          bool folders_renamed);

// What of the project no overlay can be had over as `plan` says, so that confined commands see it
// read-only, why, and what would let them write it, a sentence or two for the whole project or
// for each file system mounted inside it; "" when overlays cover it all. The start screen's words,
// and a command's answer's.
std::string read_only_parts(const OverlayPlan& plan);

// What the answer of a confined command that printed `out` and `err` adds where what it wrote met
// a part of the project no overlay can be had over: read_only_parts(plan) when it printed
// "Read-only file system" (in any case, as Node prints it), else "".
std::string read_only_parts_note(const OverlayPlan& plan, std::string_view out,
                                 std::string_view err);

// Why one of the project's configured commands (tests, lint, build, format) that printed `out`
// and `err` failed confined where no overlay can be had over the project (`plan.problem`): the
// clause a check's "failed confined: ..." takes, where it printed "Read-only file system"; ""
// otherwise.
std::string read_only_project_cause(const OverlayPlan& plan, std::string_view out,
                                    std::string_view err);

// Whose commands changed what the home's caches held: the command itself, an earlier goal of
// this vilmep, or a goal of a vilmep stopped during it (what it changed cannot be told: the caches
// went whole).
enum class CachesChangedBy { kThisCommand, kEarlierGoal, kStoppedGoal };

// The line that names `removed` (paths below the home, KeptCaches::undo_changes and
// GoalCachesVisit): the first few, then a count; "" when none.
std::string caches_note(const std::vector<std::string>& removed, CachesChangedBy by);

}  // namespace vilmep
