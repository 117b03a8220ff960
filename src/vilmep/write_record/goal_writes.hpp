// What a goal's own writes left in each file it wrote, so that a file that changed after the
// goal wrote it (the user saved it, a second vilmep wrote it) is told apart from the goal's work;
// and what the commands a goal runs wrote. The file tools note each write and removal. What a
// confined command wrote is what its applied write report says (write_report.hpp): the model's
// command's files become the goal's; the project's command's (tests, lint, build, format) are
// the project's outputs, but for a file the goal wrote that still held the goal's content when
// the command began, which takes what the command left. Around a command a person approved,
// which runs unconfined and has no report, the project is looked at before and after: a file the
// goal wrote that still held the goal's content when the command began takes what the command
// left (a file the user had changed meanwhile stays the user's); a file the goal never wrote that
// the command changed becomes the goal's when it is the model's command, and counts among the
// project's outputs when it is the project's, unless it had changed since the goal began. Where
// a command changes the mode of a file of the goal's (a confined command's any permission bit, an
// approved one's executable bit), that mode is noted as the goal's.
//
//   note_goal_write(issue, "src/a.py", new_text);             // a file tool, after it wrote
//   BeforeCommand before = look_before_command(issue, root);  // just before a shell command
//   note_report_writes(issue, root, before, applied, origin);  // a confined one, when it ended
//   note_command_writes(issue, root, before, origin);          // an unconfined one
//   for (auto& path : files_rewritten_since_goal(issue, root)) ...   // another writer
//
// Paths are keyed lexically normalised, as Issue::original_files. Blocking file reads and git
// runs: worker threads; the goal record's fields are guarded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/command_origin.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep {

class CommandLook;

// The SHA-256 of the regular file at `relative` below `root`; none when no regular file is there.
// Throws when the path leads out of the root or is the root, the file is over 64 MiB, or it
// cannot be read.
std::optional<std::string> project_file_digest(const std::filesystem::path& root,
                                               std::string_view relative);

// What each of `paths` (normalised) holds now is what the goal left there: after a command of
// the goal's, or a revert. Answers those whose content differs from what was noted. A file that
// cannot be read is logged and left as noted.
std::vector<std::string> note_files_as_left(Issue& issue, const std::filesystem::path& root,
                                            const std::vector<std::string>& paths);

// The goal's write left `contents` at `path`; none: it removed the file.
void note_goal_write(Issue& issue, std::string_view path, std::optional<std::string_view> contents);

// What is known of the project just before a command of the goal runs.
struct BeforeCommand {
  // The files the goal wrote that held what the goal left there.
  std::set<std::string> goal_files;
  // The project's status, in a git project whose goal's start was taken with its status; null
  // otherwise, or when it could not be read.
  std::shared_ptr<const CommandLook> look;
  // Elsewhere, the project's files; null when the goal has no start snapshot or they could not
  // be read.
  std::shared_ptr<const WorkTreeSnapshot> files;
  // A confined command's: the permission bits of each file its report was about to replace,
  // just before (note_modes_before), to tell a mode the command changed.
  std::map<std::string, std::uint32_t> modes;
};

// Looks at the project before a command runs: the goal's files, and with `snapshot` the
// project's files (in a git project by their status alone, command_look.hpp, for about what one
// `git status` costs). Never throws (what cannot be read is logged and left out).
BeforeCommand look_before_command(const Issue& issue, const std::filesystem::path& root,
                                  std::stop_token stop = {}, bool snapshot = true);

// Notes in `before` the permission bits of each file of `pending` that existed: called just
// before a confined command's report is applied. Never throws.
void note_modes_before(BeforeCommand& before, const std::filesystem::path& root,
                       const std::vector<PendingWrite>& pending);

// After a confined command that `origin` ran, whose report put `applied` into the project (each
// change's path and kind): see the top of this file; a file of the goal's whose permission bits
// differ from before.modes is noted in Issue::modes_set. Never throws.
void note_report_writes(Issue& issue, const std::filesystem::path& root,
                        const BeforeCommand& before, const std::vector<WorkTreeChange>& applied,
                        CommandOrigin origin);

// After the command that `origin` ran: each of `before.goal_files` takes what it holds now; each
// other file the command created, changed or deleted, and that still held what it held at the
// goal's start when the command began, becomes the goal's (the model's command) or one of the
// project's outputs (the project's command). Never throws; a stopped look notes only the goal's
// files.
void note_command_writes(Issue& issue, const std::filesystem::path& root,
                         const BeforeCommand& before, CommandOrigin origin,
                         std::stop_token stop = {});

// Whether the goal made `path` earlier in the goal: nothing was there when it began (by its start
// status), and its tools or the applied reports of its commands wrote it since. Always false
// before the goal's start status is taken. A copy of what is known now.
std::function<bool(const std::string&)> made_by_goal(const Issue& issue);

// Whether `path` existed when the goal began but was not among the project's files then (git,
// or the project's ignore files, left it out). Always false before the goal's start snapshot.
std::function<bool(const std::string&)> ignored_at_goal_start(const Issue& issue);

// Whether a path existed when the goal began, by its start record (ApplyOptions::
// existed_at_goal_start); always false without one.
std::function<bool(const std::string&)> existed_at_goal_start(const Issue& issue);

// The lines that tell the user and the model which of `unseen` (Issue::before_applying_report's
// answer) a command's report did replace or remove (those among `applied`), and where what each
// held is kept; "" when none. The command's version stands: it may have read what it replaced.
std::string describe_replaced_unseen(const std::vector<UnseenChange>& unseen,
                                     const std::vector<WorkTreeChange>& applied);

// The files the goal wrote that hold something other than what it left there, in path order.
// A file that cannot be read counts as changed.
std::vector<std::string> files_rewritten_since_goal(const Issue& issue,
                                                    const std::filesystem::path& root);

}  // namespace vilmep
