// The goal record `issue`: the one piece of state that carries a goal through the goal workflow.
//
// Field names are the record's key names. The issue builder makes a new record for every goal:
// it sets the fourteen fields of GoalInput (what the typed text says) and the ten of the first
// group; the ten of the second group start absent (std::optional) and are added by later steps,
// whose readers take absent as none, false or empty, and start_snapshot is null until the goal
// begins to write code. A fresh Issue (before the first goal) holds empty and false values
// throughout.
//
// Threads: the fields that tools and the checkpoint service may touch from worker threads
// (modified_files, original_files, written_files, edited_files, pending_edits, project_outputs,
// seen_files, checkpoint_locks, checkpoint_copies, revert_told, yolo, thinking_boost,
// checkpoint_id, line_change_count) are
// Guarded; every
// other field belongs to the event-loop thread.
//
//   issue.modified_files.update([&](auto& files) { files.insert(path); });
//   if (issue.yolo.get()) ...
//
// The record types (FileDelta, Proposal, SubTask, Clarification) convert to and from the JSON
// maps that model answers arrive as.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep {

class ProjectStats;
class WorkTreeSnapshot;

// A value behind its own mutex. Copying copies the value under the source's lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  Guarded(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like the plain field
  Guarded(const Guarded& other) : value_(other.get()) {}
  Guarded& operator=(const Guarded& other) {
    if (this != &other) set(other.get());
    return *this;
  }

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs `fn(value&)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) update(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A checkpoint copy as it was taken: the SHA-256 of its bytes (raw, 32 bytes), their number, and
// the permission bits of the file it copies (none: not known).
struct CheckpointCopy {
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;
  bool operator==(const CheckpointCopy&) const = default;
};

// One version of a project file as the goal's tools met it: absent, or present with the SHA-256
// of its bytes; a file read only in part is known by its status instead (device, inode, size,
// modification and change times in nanoseconds).
struct FileVersion {
  bool exists = false;
  std::optional<std::string> sha256;
  std::optional<std::array<std::int64_t, 5>> stamp;
  bool operator==(const FileVersion&) const = default;
};

// What the goal knows of one file: the version its tools last read or wrote, and the one they
// last wrote (none: never).
struct SeenFile {
  std::optional<FileVersion> seen;
  std::optional<FileVersion> written;
  bool operator==(const SeenFile&) const = default;
};

class ProjectLock;

// A project file that applying a confined command's write report is about to replace or remove
// (`existed`), or make.
struct PendingWrite {
  std::string path;
  bool existed = false;
  bool operator==(const PendingWrite&) const = default;
};

// A file that applying a command's write report is about to replace or remove while it holds a
// change the goal never saw (made by someone else since the goal last read or wrote it, or since
// its start), and where a copy of that content is kept.
struct UnseenChange {
  std::string path;
  std::string kept;
  bool operator==(const UnseenChange&) const = default;
};

// An edit a confined command's write report is about to make: its number in the current
// checkpoint's edits (0: judged whole, only what the report leaves is noted), the SHA-256 of what
// the file holds before (none: no file), and whether that holds a change the goal never saw,
// which the command's version replaces.
struct PendingEdit {
  int n = 0;
  std::optional<std::string> before;
  bool replaces_unseen = false;
  bool operator==(const PendingEdit&) const = default;
};

// A per-file summary of the changes made by code writing.
struct FileDelta {
  std::string filepath;
  bool deleted = false;
  std::string explanation;
  bool operator==(const FileDelta&) const = default;
};

// One answered clarifying question.
struct Clarification {
  std::string question;
  std::string answer;
  bool operator==(const Clarification&) const = default;
};

// The accepted implementation plan.
struct Proposal {
  std::string text;
  std::int64_t dev_time = 0;
  std::vector<std::string> modify_files;
  std::vector<std::string> context_files;
  std::vector<std::string> remove_files;
  bool operator==(const Proposal&) const = default;
};

// One subtask of a goal's plan.
struct SubTask {
  std::string task_id;
  std::string short_desc;
  std::string instructions;
  std::int64_t dev_time = 0;
  std::vector<std::string> modify_files;
  std::vector<std::string> context_files;
  std::vector<std::string> remove_files;
  bool operator==(const SubTask&) const = default;
};

// The patterns that file filtering applies (copies, separate from Issue::focus and ::ignore).
struct UserLists {
  std::vector<std::string> focus;
  std::vector<std::string> ignore;
  bool operator==(const UserLists&) const = default;
};

// What the text a user typed for a goal says: the goal without its directives, and the flags and
// values of the directives. The issue builder copies it into the goal record whole.
struct GoalInput {
  std::string goal;
  std::vector<std::string> ignore;  // repeats kept
  bool full_auto = false;
  bool clarify = false;
  bool no_clarify = false;
  bool commit = false;
  bool no_commit = false;
  ThinkingLevel thinking = ThinkingLevel::DEFAULT;
  std::optional<LlmFamily> llm_family;
  std::vector<std::string> directives;
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;
};

struct Issue : GoalInput {
  // Created by the issue builder, with the fields of GoalInput.
  std::vector<std::string> files;
  std::vector<std::string> focus;
  Guarded<std::set<std::string>> modified_files;
  // What each path the goal's tools wrote or deleted held before the goal first touched it: the
  // SHA-256 of its bytes, none when no regular file was there. Keyed as modified_files.
  Guarded<std::map<std::string, std::optional<std::string>>> original_files;
  // What the goal's file tools last read and wrote of each file, keyed by the path below the
  // resolved project root (checkpoints/file_versions.hpp).
  Guarded<std::map<std::string, SeenFile>> seen_files;
  // The owner locks of the goal's checkpoints, by checkpoint id: held while the record lives, so
  // that no other program's clean-up removes them.
  Guarded<std::map<std::string, std::shared_ptr<ProjectLock>>> checkpoint_locks;
  // The checkpoint copies taken for the goal, by "<checkpoint id>/<project-relative path>": a
  // revert uses a copy only while it still matches. Mutable: the checkpoint service records the
  // copies it takes for any holder of the record.
  mutable Guarded<std::map<std::string, CheckpointCopy>> checkpoint_copies;
  // What the goal's own writes (and the commands it ran) left in each file its tools wrote or
  // deleted: the SHA-256 of the bytes, none for a file it deleted. Keyed as original_files.
  Guarded<std::map<std::string, std::optional<std::string>>> written_files;
  // What the goal's reverts have said of the files they left as they were or could not undo
  // ("<path>\n<why>"): each is said once per goal, however many steps revert.
  Guarded<std::set<std::string>> revert_told;
  // The files that only the project's own commands (tests, lint, build) made or changed during
  // the goal, never a tool or the model's command: test reports, coverage files, build outputs.
  Guarded<std::set<std::string>> project_outputs;
  // What the goal's last kept edit of each file left there (checkpoints/goal_edits.hpp): the
  // SHA-256 of the bytes, none for no file. Keyed as written_files.
  Guarded<std::map<std::string, std::optional<std::string>>> edited_files;
  // The edits a confined command's write report is about to make, by path (keyed as
  // written_files). Kept by the checkpoint service until it is told what the report put into the
  // project.
  Guarded<std::map<std::string, PendingEdit>> pending_edits;
  // The files whose mode a command of the goal changed (its own `chmod +x`, `chmod 600`), each
  // with the permission bits the command left (07777): only such an executable bit, the one
  // mode bit git keeps, enters the goal's commit, and a revert puts back the mode the file had.
  // Keyed as written_files.
  Guarded<std::map<std::string, std::uint32_t>> modes_set;
  std::vector<FileDelta> deltas;
  Guarded<bool> yolo{false};
  UserLists user_lists;

  // Added by later steps; absent until written.
  std::optional<std::vector<Clarification>> clarification;
  std::optional<std::string> clarified_goal;
  std::optional<std::string> prev_goal_context;
  std::optional<std::string> epic_text;
  std::optional<Proposal> proposal;
  std::optional<std::int64_t> dev_time;
  Guarded<std::optional<bool>> thinking_boost;
  std::optional<std::vector<SubTask>> task_sequence;
  Guarded<std::optional<std::string>> checkpoint_id;
  Guarded<std::optional<std::int64_t>> line_change_count;
  // The project's files just before the goal began to write code (after its plan was accepted);
  // null until then, or when they could not be read. What the goal changed is what differs
  // from it. Set on the loop thread before any tool runs; read-only afterwards.
  std::shared_ptr<const WorkTreeSnapshot> start_snapshot;
  // What each entry of the project was by its status when start_snapshot was taken (bytes on
  // disk, whatever git's conversions make of them); null when not taken.
  std::shared_ptr<const ProjectStats> start_stats;
  // The project's files, for the snapshots of a project outside git; set with start_snapshot.
  std::function<std::vector<std::string>()> list_project_files;
  // Told what applying a confined command's write report is about to replace, remove or make,
  // before it does (the checkpoint service keeps copies); answers the files among them that hold
  // a change the goal never saw, each with where a copy of it is kept. Set with start_snapshot;
  // empty: no one. Called on worker threads.
  std::function<std::vector<UnseenChange>(const std::vector<PendingWrite>&)> before_applying_report;
  // Told the paths a confined command's write report put into the project, once it has (and
  // before the goal's record notes them), so that the checkpoint service keeps those edits. Set
  // with start_snapshot; empty: no one. Called on worker threads.
  std::function<void(const std::vector<std::string>&)> after_applying_report;

  // The text a step works on: clarified_goal when present and not empty, else goal.
  const std::string& current_goal_text() const {
    return clarified_goal && !clarified_goal->empty() ? *clarified_goal : goal;
  }
};

void to_json(json::Json& j, const FileDelta& d);
void from_json(const json::Json& j, FileDelta& d);
void to_json(json::Json& j, const Clarification& c);
void from_json(const json::Json& j, Clarification& c);
void to_json(json::Json& j, const Proposal& p);
void from_json(const json::Json& j, Proposal& p);
void to_json(json::Json& j, const SubTask& t);
void from_json(const json::Json& j, SubTask& t);

}  // namespace vilmep
