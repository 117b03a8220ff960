// What a confined command's answer adds about the way it saw the project, told from what it
// printed: a folder rename that the overlay refused where it cannot redirect folders ("Invalid
// cross-device link", EXDEV; mv works), and a write into a project that is read-only to it (a step
// that only reads: "Read-only file system", EROFS); and what it changed of what its home's caches
// held, which was removed after it (confined_home.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

// How a confined command saw the project.
enum class ProjectView {
  kOverlay,   // through an overlay, its writes applied afterwards (write_report.hpp)
  kDirect,    // written directly (no overlay can be mounted over the project)
  kReadOnly,  // read-only (a step that only reads)
};

// What the answer of a confined command that saw the project as `view` and printed `out` and
// `err` adds about that; "" when nothing. `folders_renamed`: whether its overlay renames folders
// in place.
std::string confined_note(ProjectView view, std::string_view out, std::string_view err,
                          bool folders_renamed);

// Whose commands changed what the home's caches held: the command itself, an earlier goal of
// this vilmep, or a goal of a vilmep stopped during it (what it changed cannot be told: the caches
// went whole).
enum class CachesChangedBy { kThisCommand, kEarlierGoal, kStoppedGoal };

// The line that names `removed` (paths below the home, KeptCaches::undo_changes and
// GoalCachesVisit): the first few, then a count; "" when none.
std::string caches_note(const std::vector<std::string>& removed, CachesChangedBy by);

}  // namespace vilmep
