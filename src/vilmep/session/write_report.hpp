// Applying a confined command's write report to the project: the one door through which what such
// a command wrote reaches the project's files.
//
// File by file, what the command wrote, made, removed or renamed (a removal plus a creation)
// lands only where the project still holds what it held when the command began (ProjectStats,
// taken just before it started): where anyone else changed the entry meanwhile (the user saved
// it, an editor renamed a new version over it, another program or a second vilmep wrote it, a
// `git checkout` or `git stash` rewrote it), their version stays, the command's version is kept
// in `.vilmep/kept/<run>/unapplied/<path>`, and the path is named in `kept`. Nothing is ever
// applied inside a repository's folder (".git" at any depth, a file named .git included), to
// vilmep's own files (.vilmep, .vilmeprc), to a file the repository's git settings are read
// from, or where it would make a folder that git takes for a repository; named pipes, sockets and
// devices are not applied either: each such path is named in `refused`.
//
// A file is placed by a rename from the upper folder (the same file system) that swaps it with
// what the project held, so a reader always sees one whole version; what it replaced, and what a
// removal took away, goes to `.vilmep/kept/<run>/replaced/<path>` (unless git ignores the path).
// Every step goes through open folders, following no link. Just before anything changes,
// `before_applying` learns every path about to be replaced, removed or made (for a checkpoint
// copy); each entry is then checked once more right before its rename.
//
//   ProjectStats before = ProjectStats::take(run.root_fd());   // before the command
//   ... the command runs in run.overlay() ...
//   AppliedReport applied = apply_write_report(run, before, {});
//   if (std::string lines = describe_unapplied(applied); !lines.empty()) ...
//
// Blocking: worker threads. One report of a project is applied at a time in this process.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vilmep/session/command_overlay.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/project_stats.hpp"
#include "vilmep/session/work_tree_snapshot.hpp"

namespace vilmep {

// A path of a report that was not applied, and why.
struct UnappliedWrite {
  std::string path;
  std::string why;
  bool operator==(const UnappliedWrite&) const = default;
};

struct AppliedReport {
  // What the command changed in the project: files and links placed or removed, in the order
  // applied.
  std::vector<WorkTreeChange> applied;
  // Changed meanwhile by someone else: their version stays.
  std::vector<UnappliedWrite> kept;
  // Never applied.
  std::vector<UnappliedWrite> refused;
  // A step that failed: the project's entry was left as it was.
  std::vector<UnappliedWrite> failed;
  // ".vilmep/kept/<run>/unapplied" when a version of the command's was kept there, else "".
  std::string kept_in;
  // False when the report could not be read whole (what was not read is not applied).
  bool complete = true;

  bool all_applied() const { return kept.empty() && refused.empty() && failed.empty() && complete; }
};

struct ApplyOptions {
  // Project-relative paths never applied, nor anything below them, each with why: what a link at
  // a protected name (.git, .vilmeprc) leads to inside the project, the user's settings file.
  std::map<std::string, std::string> refused_paths;
  // The files (project-relative) the repository's git settings are read from; asked only when
  // the report holds a file.
  std::function<std::vector<std::string>()> git_settings_files;
  // Those of the given paths that git ignores (build outputs, caches): what applying replaces or
  // removes there is not kept, and `before_applying` does not hear of them. Asked once, only
  // when the report replaces, removes or makes a file.
  std::function<std::set<std::string>(const std::vector<std::string>&)> ignored_by_git;
  // Told, before anything is changed, what will be (in the order it will be). A throw leaves
  // the project as it was: nothing of the report is applied, and the paths are named in `failed`.
  std::function<void(const std::vector<PendingWrite>&)> before_applying;
};

// Applies the report of the run's upper folder, judged against `before`. Never throws for a
// file: what cannot be applied is named.
AppliedReport apply_write_report(const CommandOverlay& run, const ProjectStats& before,
                                 const ApplyOptions& options);

// How many paths of each kind describe_unapplied names; the rest are counted.
inline constexpr std::size_t kUnappliedListed = 50;

// The lines that tell the user and the model what of a command's writes was not applied and why,
// and where its versions are kept; "" when everything was applied.
std::string describe_unapplied(const AppliedReport& report);

}  // namespace vilmep
