// What the goal's commit holds: exactly the files the goal changed, less those whose change is
// not the goal's alone (what else changed and differs from HEAD is named among those left out).
// A file whose edits the goal kept (checkpoints/goal_edits.hpp) is committed as HEAD's version
// with those edits put in where they still stand in the file as it is now, whatever else changed
// in it apart from them, and left out where they do not apply or someone changed the goal's lines
// (or those next to them) after it wrote them, so that the commit never holds a line the work
// tree no longer has; any
// other file with the content the snapshot read (so what was checked is what is committed). Each
// with, for a file that was there at the goal's start, the mode it had then, unless the goal's
// own command changed it and the file still holds that mode.
//
//   CommitPlan plan = plan_commit({.changed = ..., .start = ..., .now = ..., ...});
//   repo.commit_entries(plan.entries, message);
//
// Pure: works on the snapshots and lists it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/git/git.hpp"

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep::goal_pipeline {

// Why a changed file stays out of the goal's commit.
enum class LeftOutReason {
  kUsersChanges,      // it held changes not in HEAD before the goal: they cannot be told apart
  kOtherWriter,       // it changed after the goal wrote it
  kGitSettings,       // git reads settings from it
  kNotTheGoals,       // no tool or command of the goal changed it (the user did)
  kProjectOutput,     // only the project's own commands (tests, lint, build) made or changed it
  kNestedRepository,  // it lies in a submodule or another repository nested in the project
  kEditsOverlap,      // the goal's edits do not apply to HEAD's version without someone else's
};

// The goal's edits of a file put into HEAD's version of it: whether they apply and still stand
// in the file as it is now (checkpoints/goal_edits.hpp goal_version_standing), and then the blob
// they make (none: they remove the file); else why the file is left out.
struct GoalVersion {
  bool applies = false;
  std::optional<std::string> blob;
  LeftOutReason unless = LeftOutReason::kEditsOverlap;
};

struct CommitInputs {
  std::vector<WorkTreeChange> changed;             // the files the goal changed
  std::vector<WorkTreeChange> others;              // changed by no tool or command of the goal
  std::vector<WorkTreeChange> project_outputs;     // made by the project's own commands only
  const WorkTreeSnapshot* start = nullptr;         // the goal's start snapshot, when it has one
  const WorkTreeSnapshot* now = nullptr;           // taken through git
  std::set<std::string> rewritten;                 // files changed since the goal wrote them
  std::optional<std::string> settings_file;        // the file git reads settings from, if inside
  std::vector<FileDelta> deltas;                   // the goal's change records
  std::map<std::string, std::uint32_t> modes_set;  // Issue::modes_set
  // The files whose edits the goal kept, each with its edits put into HEAD's version; a file
  // that has none is judged whole.
  std::map<std::string, GoalVersion> goal_versions;
};

struct CommitPlan {
  // Each path to commit and its new entry; none removes it.
  std::map<std::string, std::optional<git::Entry>> entries;
  // The change records of the committed paths, for the message.
  std::vector<FileDelta> described;
  // Changed files left out, in path order.
  std::vector<std::pair<std::string, LeftOutReason>> left_out;
  // Changed files whose content HEAD already holds (a commit made while the goal ran).
  std::vector<std::string> already_committed;
  // Changed files git ignores, in path order: never committed.
  std::vector<std::string> ignored;
  // HEAD's commit when the files were read.
  std::optional<std::string> head;
};

CommitPlan plan_commit(const CommitInputs& inputs);

// The reason as the user reads it after the file's name.
std::string_view left_out_text(LeftOutReason reason);

}  // namespace vilmep::goal_pipeline
