// Which running program owns which checkpoint, and what becomes of the checkpoints that none
// owns: a new goal removes the copies that have expired (write_record/kept_copies.hpp: those of the
// last 20 goals, or younger than 14 days, stay), and a start names what a goal that never
// finished (its program was killed) left changed.
//
// Each checkpoint folder holds "owner.lock", locked (flock) by the program that made it for as
// long as the goal record that made it lives: through the goal and after it until the next goal
// starts. It also holds "unfinished" (the goal's text) until that goal ends in its program, and
// "goal" (the id of the goal's first checkpoint), by which its goal is told.
//
//   auto lock = own_checkpoint(root, temporary_dir, issue.goal);  // while building a checkpoint
//   finish_goal_checkpoints(issue);                               // the goal ended
//   remove_unowned_checkpoints();                                 // a new goal starts
//   UnfinishedGoals left = review_checkpoints_on_startup();       // at start: name what is left
//   forget_unfinished_goals(left);                                // ... once the user was told
//
// Blocking file-system work: worker threads. Folders are reached below the project root through
// no link; a `.vilmep` or `checkpoints` that is a link, or resolves outside the root, is left
// alone (a warning).
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/project_lock.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep {

inline constexpr std::string_view CHECKPOINT_OWNER_FILE = "owner.lock";
inline constexpr std::string_view CHECKPOINT_UNFINISHED_FILE = "unfinished";
inline constexpr std::string_view CHECKPOINT_GOAL_FILE = "goal";

// Locks the owner file of the checkpoint being built at `checkpoint_dir` (below `project_root`'s
// checkpoints folder) and writes its "unfinished" mark with `goal_text`. Throws when either
// cannot be made.
std::shared_ptr<ProjectLock> own_checkpoint(const std::filesystem::path& project_root,
                                            const std::filesystem::path& checkpoint_dir,
                                            const std::string& goal_text);

// The goal of `issue` ended while its program runs: its checkpoints lose their "unfinished"
// mark (they stay, owned, until the next goal starts). Failures are logged.
void finish_goal_checkpoints(const Issue& issue);

// Removes the half-built checkpoints that no running program owns, and the checkpoints no running
// program owns that have expired (kept_copies.hpp), but those still marked unfinished: a start
// has yet to name what they left. Never throws.
void remove_unowned_checkpoints();

// What goals that never finished left, found at start.
struct UnfinishedGoals {
  std::vector<std::string> goals;             // their texts (as written; may hold anything)
  std::vector<std::string> marked_ids;        // the checkpoints marked unfinished, name order
  std::vector<WorkTreeChange> changed_files;  // files that differ from their copies, path order
  // The checkpoints that hold what those files held before the goals, oldest first.
  std::vector<std::string> checkpoint_ids;
  // Files the goals wrote that changed between or after their writes (goal_edits.hpp), kept out
  // of changed_files: restoring their copies would lose that change. Path order.
  std::vector<std::string> changed_since;
  // The checkpoints that hold those files' edits, oldest first.
  std::vector<std::string> edit_ids;
  // The folders of changed_files' new files that hold other entries too.
  std::set<std::string> apart;
};

// At start: for each checkpoint that no running program owns and that is still marked unfinished,
// the files that differ now from what its oldest record of them says (their copy; or, recorded as
// new, they exist). The marks stay until forget_unfinished_goals, so that a goal is named again
// by the next start until the user has been told; the copies stay until they expire.
// Removes half-built checkpoints that no one owns. Never throws (failures are logged).
UnfinishedGoals review_checkpoints_on_startup();

// The user has been told what `told` holds: its checkpoints lose their "unfinished" mark.
// Never throws (failures are logged).
void forget_unfinished_goals(const UnfinishedGoals& told);

// The lines that tell the user what `found` holds, also when the goals left no file changed;
// empty when no goal was left unfinished.
std::string describe_unfinished_goals(const UnfinishedGoals& found);

// The lines listing `changed` under a heading, one "\n  - <path>" each (many files of one folder
// with one mark: the folder, path_lines.hpp, unless it is one of `apart`); a file the goal
// created is marked " (new: restoring deletes it)", one it deleted " (deleted by the goal)".
std::string changed_file_lines(const std::vector<WorkTreeChange>& changed,
                               const std::set<std::string>& apart = {});

// The folders on the way to the new files of `changed` (below `root`) that hold an entry that is
// neither one of them nor a folder on the way to one: a line naming such a folder, or one above
// it, would be taken for all it holds. Blocking reads.
std::set<std::string> folders_holding_others(const std::filesystem::path& root,
                                             const std::vector<WorkTreeChange>& changed);

// The lines that name the files a goal wrote that changed between or after its writes, where
// restoring a copy would lose that change, and what to do instead: take the goal's edits out by
// hand, from what the checkpoints `edit_ids` keep of them (none: say so without a place).
std::string changed_since_lines(const std::vector<std::string>& paths,
                                const std::vector<std::string>& edit_ids);

// The hint under a list of files the goal `issue` left changed: the goal's checkpoint folders
// that hold what the files of `changed` held before the goal (each file's oldest copy; a folder
// holding none of those is not named), "Restore them from the copies in
// .vilmep/checkpoints/<id>/files (kept for the last 20 goals or 14 days, whichever is longer),
// or with git."; for a goal that
// only created files, that restoring means deleting them; else "Restore them with git.".
// Blocking (the checkpoints' manifests are read): worker threads.
std::string checkpoint_copies_hint(const Issue& issue, const std::vector<WorkTreeChange>& changed);

}  // namespace vilmep
