// File-copy checkpoints of the project, so that what an agent step changed can be undone without
// version control.
//
// Layout, with R the project root: R/.vilmep/checkpoints/<id>/files/<project-relative path> holds
// the copies (mode and times kept) and R/.vilmep/checkpoints/<id>/checkpoint_manifest.jsonl one
// line per captured path, {"filepath": "src/a.c", "is_new": false}. A checkpoint is built under
// "<id>.tmp" and renamed to "<id>" when complete; its owner lock and unfinished mark, and what
// start-up and a new goal do with the checkpoints of others, are in checkpoint_owners.hpp. The goal
// record's `checkpoint_id` names the current checkpoint; `line_change_count` counts the lines
// changed since it was made.
//
//   create_new_checkpoint({"src/a.c"});           // before a step (worker thread)
//   add_file_to_checkpoint("src/b.c");            // a file tool, just before it writes
//   record_file_change("src/b.c", before, after); // ... and after; may start a new checkpoint
//   co_await revert_to_checkpoint();              // a step failed: back to the current checkpoint
//
// Every path is vetted before anything is read, written or deleted: project paths must resolve
// (symbolic links followed) below the root and must not be absolute or the root itself; a
// checkpoint id must have the generated form and stay inside the checkpoints folder. Inside
// `.vilmep` everything goes from open folder descriptors and follows no link (own_files.hpp).
// Each copy taken is recorded in the goal record with its SHA-256 and size. Refusals and
// failures are log lines on the root logger, never console output.
//
// Threads: everything but revert_to_checkpoint is blocking file-system work for a worker thread
// (the file tools' worker, or to_thread); nothing takes a lock beyond the goal record's guarded
// fields. revert_to_checkpoint reads the state on the loop and does its work on a worker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

inline constexpr std::string_view CHECKPOINTS_DIR = "checkpoints";
inline constexpr std::string_view CHECKPOINT_FILES_DIR = "files";
inline constexpr std::string_view CHECKPOINT_MANIFEST_FILE = "checkpoint_manifest.jsonl";
inline constexpr std::string_view LINE_CHANGE_COUNT_KEY = "line_change_count";

// Builds a checkpoint of `files_to_save` (project-relative paths; repeats dropped), makes it the
// goal's current checkpoint with a line count of 0 and answers its id ("2025-01-10_14.03.27.45").
// Unsafe paths are left out (logged); a path where no regular file exists is recorded as new.
// Throws when the checkpoint cannot be built or renamed into place; the goal record then still
// names the previous checkpoint.
std::string create_new_checkpoint(const std::vector<std::string>& files_to_save = {});

// The largest file copied into a checkpoint: 64 MiB.
inline constexpr std::uintmax_t kMaxCheckpointFileBytes = 64 * 1024 * 1024;

// A file's checkpoint could not be taken; the change it was to protect must not go ahead. The
// text says which file and why.
class CheckpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Saves the file at `relative_filepath` (or, when there is none, the fact that it is new) into
// the current checkpoint, once per path and checkpoint. Without a current checkpoint (a change
// outside a goal) nothing is saved and a warning is logged; an entry that is not a regular file
// is recorded as new, without a copy. Throws CheckpointError when the checkpoint could not be
// taken: an unsafe path, a file larger than kMaxCheckpointFileBytes, a checkpoint folder that is
// not a real folder inside the project (OwnFileError's text), a failed copy; and throws when the
// session record is not set up.
void add_file_to_checkpoint(std::string_view relative_filepath);

// Keeps in the current checkpoint what applying a confined command's write report is about to
// replace or remove (a copy of each regular file), and marks what it is about to make as new;
// once per path and checkpoint (write_record/write_report.hpp). Without a current checkpoint
// nothing is kept. A copy that cannot be taken (a file over kMaxCheckpointFileBytes) is logged and
// left out: the apply keeps what it replaces itself. Answers the files about to be replaced or
// removed that hold a change the goal never saw (file_versions.hpp holds_unseen_change), each with
// a copy of that change kept in the checkpoint's "replaced-<n>" folder. Never throws for a file.
std::vector<UnseenChange> keep_before_report(const std::vector<PendingWrite>& pending);

// Records a change of the file: adds the path to the goal's `modified_files`, notes
// `after_contents` as what the goal left there (write_record/goal_writes.hpp) and, while a
// checkpoint is current, adds the changed lines to `line_change_count`; at
// AUTO_CHECKPOINT_THRESHOLD lines a new checkpoint of every modified file starts (a failure is
// logged). Throws when the session record is not set up.
void record_file_change(std::string_view relative_filepath, std::string_view before_contents,
                        std::string_view after_contents);

// Records that the goal deleted the file: adds the path to `modified_files` and notes the file as
// gone. Throws when the session record is not set up.
void record_file_removal(std::string_view relative_filepath);

// Remembers, once per goal record and path (lexically normalised), what the file at
// `relative_filepath` holds before the goal first changes it: the file tools call
// add_file_to_checkpoint, which calls this, just before they write or delete. A file that cannot
// be read is left unknown (logged).
void remember_original_file(std::string_view relative_filepath);

// The files the goal's tools wrote or deleted (normalised paths, in path order) that differ now
// from what they held when the goal first remembered them: created, deleted or rewritten with
// other bytes, by the goal's tools or otherwise since. A file only remembered (a write that did
// not land) is none of them. A modified file whose earlier state is unknown counts as changed.
// Blocking reads.
std::vector<std::string> files_left_changed(const Issue& issue);

// Lines removed plus lines added between the two texts (a line changed in place counts twice),
// by line matching; line ends as Python's str.splitlines() sees them.
std::int64_t calculate_line_changes(std::string_view before_contents,
                                    std::string_view after_contents);

// What a revert did: the files it restored or deleted, where what they held before is kept,
// those it left as they are so that no one else's change is lost, and those it could not undo,
// each with why (project-relative paths, in the order met).
struct RevertOutcome {
  std::vector<std::string> reverted;
  std::vector<std::pair<std::string, std::string>> left_alone;
  // ".vilmep/checkpoints/<id>/replaced-<n>": what the reverted files held; "" when none was kept.
  std::string kept_in;
  // A copy that is missing, a link, not a regular file, hard-linked or changed since it was
  // taken; what the file held could not be kept; the write failed.
  std::vector<std::pair<std::string, std::string>> failed;
  // Reverted files whose goal's version the staging area still holds (the user staged it).
  std::vector<std::string> still_staged;
  // Why nothing was restored from the checkpoint ("the checkpoint .vilmep/checkpoints/<id> was
  // removed"); "" when it was used. `stays` then holds the files whose copies it held.
  std::string unused_checkpoint;
  std::vector<std::string> stays;
  // Reverted files whose permission bits the revert put back: from, to.
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> modes_put_back;
  bool operator==(const RevertOutcome&) const = default;
};

// The lines that tell the user what a revert did (empty when it did nothing): the files undone
// (with the mode put back, where it was) and where what they held is kept (and for how long), then
// those left as they are and those not undone, each with why, and the files whose goal's version
// the staging area still holds; or that the checkpoint could not be used, why, and the files whose
// changes therefore stay.
std::string describe_revert(const RevertOutcome& outcome);

// Puts the goal's own changes back to the current checkpoint: files recorded as new are deleted,
// then every copy the goal's record holds for the checkpoint is restored, and the line count
// becomes 0. Only a file that still holds what the goal's tools last wrote there is deleted or
// restored (checkpoints/file_versions.hpp); one that changed since (the user saved it, another
// program wrote it) or that the goal's tools never wrote is left as it is, unless it already
// equals its copy. A copy is used only while it is a regular file with one link whose size and
// SHA-256 are those recorded when it was taken. Before a file is replaced or deleted, what it
// holds is kept in the checkpoint's "replaced-<n>" folder; a file is restored by a temporary file
// renamed over it (mode and times of the copy), so a failed write leaves it whole. The goal's
// record of what it read and wrote of each reverted file is dropped (a whole-file write needs a
// new read). A file that became a link (also one that leads out of the project, which is not
// followed) or a folder is left as it is and named. A checkpoint that was removed, or that is no
// real folder, restores nothing, which is said with the files it held copies of. A restored file
// gets the mode recorded when its copy was taken. In a git repository, the reverted files whose
// staging-area entry holds the goal's version are named. Prints describe_revert's lines (yellow),
// naming a file left as it is or not undone, with why, once per goal. Runs on a worker thread;
// file-system failures are logged and named in the outcome, not raised. Throws when the session
// record is not set up, and for a manifest that is not UTF-8.
aio::Awaitable<RevertOutcome> revert_to_checkpoint();

// ---- A step of the above, for the delete tool. ----

// A vetted project path: forward-slash path relative to the resolved root, and the resolved
// absolute path.
struct ProjectFilePath {
  std::string relative;
  std::filesystem::path resolved;
  bool operator==(const ProjectFilePath&) const = default;
};

// The vetted form of `relative_filepath`, or none after the warning
// "Skipping unsafe checkpoint path '<path>': <reason>" (absolute, outside the root, the root
// itself, or unresolvable).
std::optional<ProjectFilePath> validate_project_filepath(
    const std::filesystem::path& project_root, const std::filesystem::path& relative_filepath);

// The revert itself, for the given root and goal record, on the calling thread; prints nothing.
RevertOutcome revert_to_checkpoint_at(const std::filesystem::path& project_root, Issue& issue);

}  // namespace vilmep
