// Applying a confined command's write report to the project: the one door through which what such
// a command wrote reaches the project's files. A run whose overlay has several layers (its
// folders in memory, a file system mounted inside the project: command_overlay.hpp) has a report
// for each, applied in turn under the same rules; what lies on another file system than the
// folder it goes to is copied there first (apply_steps.hpp).
//
// File by file, what the command wrote, made, removed or renamed (a file's rename is a removal
// plus a creation; a folder's, where the overlay redirects folders, a move of the project's
// folder, which takes with it whatever it holds, followed by what the command changed in it)
// lands only where the project still holds what it held when the command began (ProjectStats,
// the moment it started): where anyone else changed the entry meanwhile (the user saved
// it, an editor renamed a new version over it, another program or a second vilmep wrote it, a
// `git checkout` or `git stash` rewrote it), their version stays, the command's version is kept
// in `.vilmep/kept/<run>/unapplied/<path>`, and the path is named in `kept`. Nothing is ever
// applied inside a repository's folder (".git" at any depth, a file named .git included, and
// any folder git takes for a repository: HEAD with objects and refs, or with commondir), to
// vilmep's own files (.vilmep, .vilmeprc), to a file the repository's git settings are read
// from (to no file where git cannot tell which those are), or where it would make a folder that
// git takes for a repository; named pipes, sockets and devices are not applied either: each such
// path is named in `refused`. A file the command left with the bytes the project holds is no
// change (write_plan.hpp).
//
// What lands is what the same command leaves outside the overlay: no attribute of the overlay's
// own, the root's mode when the command changed it, names the command gave one file still names
// of one file. A file is placed as a new file renamed over its name, as the user's shell does,
// never written into: a project file that has other names (hard links: a package store's, another
// project's) keeps its content at those names, outside the project always, and inside it too
// unless the command wrote into that very file through root's overlay, which then shows every
// name inside the project take the command's version (write_plan.hpp). The one exception: a
// file a running program holds open (`open_holders`) that no other name leads to is written in
// place once a whole copy of it is kept, so that the program's later writes land in the project's
// file; one that has other names is replaced, and `held` names the program. No step truncates a
// file before its new content is whole: a failure leaves the project's file whole. Setuid and
// setgid bits of files are dropped and named in `setid_dropped`.
//
// What existed when the command began and applying replaces or removes is kept, whatever its
// size and whatever git ignores: moved to `.vilmep/kept/<run>/replaced/<path>` (a rename on the
// project's file system, which takes no room that was not taken already; a sparse file stays
// sparse), and during a goal copied into its checkpoint first (`before_applying`). Left out: what
// the goal's own commands made earlier in the goal. The run's list (kRestorableList) names those
// kept copies that git can give back or ignores; after the report, `.vilmep/kept` is kept within
// `kept_bound` by removing such copies alone, oldest first, each named in `pruned`: the user's
// only copy of a file is never removed for the bound. The folder a copy goes to is made
// before the command's version is swapped in (where the file system cannot swap two names at
// once, the copy itself: apply_steps.hpp); when moving what the project held there fails, it
// is swapped back. Should that fail too, the user's version stays in the run's folder, which is
// then left in place, and `stranded` says where. Every step goes through open folders, following
// no link; each entry is checked once more right before its rename.
//
//   ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());  // as it begins
//   ... the command runs in run.overlay() ...
//   AppliedReport applied = apply_write_report(run, before, {});
//   if (std::string lines = describe_unapplied(applied); !lines.empty()) ...
//
// Blocking: worker threads. One report of a project is applied at a time in this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/git_held.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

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
  // A step that failed: the project's entry was left as it was, unless `why` says otherwise.
  std::vector<UnappliedWrite> failed;
  // Applied, but what the project held stays in the run's folder, which is left in place: `why`
  // says where.
  std::vector<UnappliedWrite> stranded;
  // The copies git can give back or ignores that keeping `.vilmep/kept` within `kept_bound`
  // removed after the report, and that bound.
  KeptPruning pruned;
  std::uint64_t kept_bound = kDefaultKeptBound;
  // Applied, though a running program held open what the project had there, which had other
  // names or could not be written in place: `why` names the program and where its writes go.
  std::vector<UnappliedWrite> held;
  // Files placed without the setuid or setgid bit the command gave them.
  std::vector<std::string> setid_dropped;
  // ".vilmep/kept/<run>/unapplied" when a version of the command's was kept there, else "".
  std::string kept_in;
  // False when the report could not be read whole (what was not read is not applied).
  bool complete = true;

  bool all_applied() const {
    return kept.empty() && refused.empty() && failed.empty() && stranded.empty() && complete;
  }
};

struct ApplyOptions {
  // Project-relative paths never applied, nor anything below them, each with why: what a link at
  // a protected name (.git, .vilmeprc) leads to inside the project, the user's settings file.
  std::map<std::string, std::string> refused_paths;
  // Files never applied whatever their name, by (device, inode), each with why: a step is
  // refused where the project's entry at its path is one of them now (a hard link of the user's
  // settings file or of a git settings file), be it written, removed or replaced.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> refused_files;
  // The files (project-relative) the repository's git settings are read from; asked only when
  // the report holds a file.
  std::function<std::vector<std::string>()> git_settings_files;
  // Whether the goal's own commands made the path earlier in the goal (a build output): what
  // applying replaces or removes there is not kept.
  std::function<bool(const std::string&)> made_by_goal;
  // Whether git ignored the path when the goal began: its kept copy counts against the bound.
  std::function<bool(const std::string&)> ignored_at_start;
  // What git holds of the given paths now (git_held.hpp), asked once, where the report replaces
  // something or makes a name whose absence when the command began is not known: the kept copies
  // of what it can give back or ignores count against the bound; a name it tracks existed, and a
  // command's file there lands only where the project holds the same entry. None: every kept
  // copy is the user's only one, and no name is known to git.
  std::function<GitHeld(const std::vector<std::string>&)> git_held;
  // Whether the path existed when the goal began (its start record holds it): a command's new
  // file there, where the project holds nothing now and whether it did when the command began
  // is not known, is kept aside, as where git tracks it.
  std::function<bool(const std::string&)> existed_at_goal_start;
  // The bound of `.vilmep/kept` (kept_copies.hpp), kept after the report.
  std::uint64_t kept_bound = kDefaultKeptBound;
  // The goal the run's kept folder belongs to (kept_copies.hpp); "": a group of its own.
  std::string kept_group;
  // Told, before anything is changed, what will be (in the order it will be), but for what is
  // not kept. A throw leaves the project as it was: nothing of the report is applied, and the
  // paths are named in `failed`. Before it is called, the project's file system must have room
  // for copies of the regular files among them.
  std::function<void(const std::vector<PendingWrite>&)> before_applying;
};

// Applies what the run's command wrote, layer by layer (the upper folder of the project's own
// layer and of each file system mounted inside it), judged against `before`. Never throws for a
// file: what cannot be applied is named.
AppliedReport apply_write_report(CommandOverlay& run, const ProjectStats& before,
                                 const ApplyOptions& options);

// The lines that tell the user and the model what of a command's writes was not applied and why,
// and where its versions are kept; "" when everything was applied.
std::string describe_unapplied(const AppliedReport& report);

}  // namespace vilmep
