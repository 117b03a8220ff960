// The goal's edits, not its files: for each file the goal's tools or its confined commands
// write, what it held just before each write and what the write left, kept whole in the checkpoint
// that was current then, so that the goal's commit holds HEAD's version with the goal's edits put
// in (where they still stand in what the file holds now), a revert takes them out of what the
// file holds now (the user's changes stay), and a start after a kill tells a file someone changed
// between or after the goal's writes from one that holds only the goal's.
//
// Layout, in the folder of checkpoint <id>: "edits.jsonl", a line per write,
// {"filepath": "src/a.py", "n": 3, "before": true, "after": true, "goals_gap": false,
// "replaced_unseen": false}, and
// "edits/<n>/before" and "edits/<n>/after", the file's bytes (no file where it was absent); a
// line {"filepath": ..., "whole": true} when an edit could not be kept (the file is then judged
// whole: it is the goal's only while it holds exactly what the goal last left there), and
// {"filepath": ..., "reverted": true} when a revert took that checkpoint's edits out. A whole line
// also keeps what the write left, where it is known: "left": null for no file, else
// {"sha256": "<hex>", "stamp": [device, inode, size, mtime ns, ctime ns]} (file_versions.hpp), so
// that a file judged whole is told apart from one someone changed after the goal, whatever its
// size.
//
//   record_goal_edit(file, old_bytes, new_text);      // a file tool, after it wrote
//   GoalEditLog log(root, goal_checkpoint_ids(issue));
//   FileEdits edits = log.of("src/a.py");
//   Merged goals = apply_goal_edits(edits.edits, head_version, left_by_commands);
//
// Each version is kept whole: a file written k times costs 2k copies of it (at most
// kMaxCheckpointFileBytes each; the edit tools write far smaller files). Merges are
// `git merge-file`'s. Blocking file reads and git runs: worker threads.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/project_file.hpp"

namespace vilmep {

// A file's bytes; none: no file there.
using FileContent = std::optional<std::string>;

// One write of the goal's tools to a file.
struct GoalEdit {
  std::string checkpoint_id;  // the checkpoint current at the write
  FileContent before;         // what the file held just before it
  FileContent after;          // what it left
  // What changed the file between the previous write and this one was a command of the goal.
  bool goals_gap = false;
  // A command's write over a change the goal never saw: its version stands whole where its edit
  // does not apply (write_record/goal_writes.hpp describe_replaced_unseen).
  bool replaced_unseen = false;
  bool operator==(const GoalEdit&) const = default;
};

// The goal's edits of one file, oldest first. `whole`: they do not tell all the goal did to it
// (an edit that could not be kept, a command of the goal that wrote it before its tools did).
struct FileEdits {
  std::vector<GoalEdit> edits;
  bool whole = false;
  // The checkpoints whose edits of the file a revert took out.
  std::set<std::string> reverted_in;
  // Where whole: what the goal's last write of the file left there, when its record says.
  std::optional<FileVersion> whole_left;
};

// The edit a tool of the current goal made to `file` (before: its bytes just before the write,
// none for no file; after: what the write left, none for a removal), kept in the current
// checkpoint. Called after the write lands and before the goal's record notes it
// (note_file_written, record_file_change). Without a current checkpoint nothing is kept. Never
// throws: a failure is logged and marks the file whole.
void record_goal_edit(const ProjectFile& file, std::optional<std::string_view> before,
                      std::optional<std::string_view> after);

// Keeps in the current checkpoint what each of `pending` holds before a confined command's
// write report replaces it (checkpoints.hpp keep_before_report), as the first half of the
// command's edit of it; those of `unseen` held a change the goal never saw. A file over 8 MiB, or
// one that cannot be read, is judged whole (with what the report leaves there, once it landed).
// Never throws.
void keep_report_befores(Issue& issue, const std::vector<PendingWrite>& pending,
                         const std::vector<UnseenChange>& unseen);

// The second half: what the report put into the project at `applied` (paths below the root),
// told once it has and before the goal's record notes it (Issue::after_applying_report); what it
// did not put in is forgotten. Never throws.
void keep_report_edits(const std::vector<std::string>& applied);

// The ids of the goal's checkpoints, oldest first.
std::vector<std::string> goal_checkpoint_ids(const Issue& issue);

// The edits kept in some checkpoints of one goal. A checkpoint or line that cannot be read is
// passed over (logged); a file whose edits cannot all be read is whole.
class GoalEditLog {
 public:
  // Reads the lines of the checkpoints `ids` (oldest first) below `root`.
  GoalEditLog(std::filesystem::path root, std::vector<std::string> ids);

  // The paths with edits (lexically normalised), in path order.
  std::vector<std::string> paths() const;
  // The edits of `path`, their bytes read from the checkpoints; none when it has none. Edits a
  // revert took out are left out.
  std::optional<FileEdits> of(const std::string& path) const;

 private:
  struct Line {
    std::string checkpoint_id;
    int n = 0;
    bool before = false;
    bool after = false;
    bool goals_gap = false;
    bool replaced_unseen = false;
    bool whole = false;
    bool reverted = false;
    std::optional<FileVersion> left;  // a whole line's: what the goal's write left, when known
  };
  std::filesystem::path root_;
  std::map<std::string, std::vector<Line>> lines_;
};

// Notes in checkpoint `id` that a revert took the edits of `paths` it held out.
void note_edits_reverted(const std::filesystem::path& root, const std::string& id,
                         const std::vector<std::string>& paths);

// A three-way merge's answer: whether the change applies, and what it makes.
struct Merged {
  bool applies = false;
  FileContent content;
};

// `ours` with the change from `base` to `theirs` put in: theirs where ours is base, ours where
// theirs is base or both made the same change, git merge-file's answer where all three are files;
// it does not apply otherwise (a removal or a creation against a file changed meanwhile).
Merged merge_change(const FileContent& ours, const FileContent& base, const FileContent& theirs,
                    std::stop_token stop = {});

// `onto` with the goal's `edits` put in, oldest first; where the goal's commands changed the file
// after its last edit and it still holds what they left, `commands_left` is that.
Merged apply_goal_edits(const std::vector<GoalEdit>& edits, const FileContent& onto,
                        const std::optional<FileContent>& commands_left, std::stop_token stop = {});

// `now` with the goal's `edits` taken out, newest first (with `commands_left` as above).
Merged undo_goal_edits(const std::vector<GoalEdit>& edits, const FileContent& now,
                       const std::optional<FileContent>& commands_left, std::stop_token stop = {});

// Whether something other than the goal changed the file between two of `edits`.
bool changed_between_edits(const std::vector<GoalEdit>& edits);

// How the goal's version of a file, `committed` (HEAD's `head` with the goal's edits put in),
// stands in what the file holds `now`. It stands where the changes made since (from committed to
// now) touch none of the lines the goal changed (from head to committed) nor a line next to one,
// as git merge-file tells touching changes: taking the goal's change out of now merges cleanly,
// and putting it back in gives now again. Then every line of committed that head lacks is in the
// work tree, and the work tree is committed plus changes that stay out of the commit.
enum class Standing {
  kStands,
  kLinesChanged,  // someone changed, removed or rewrote the goal's lines or a line next to them
  kWholeChanged,  // a text git takes for binary holds something other than committed
};
Standing goal_version_standing(const FileContent& head, const FileContent& committed,
                               const FileContent& now, std::stop_token stop = {});

}  // namespace vilmep
