#include "vilmep/goal_pipeline/commit_plan.hpp"

#include <algorithm>
#include <utility>

#include <sys/stat.h>

#include "base/log/logging.hpp"

#include "vilmep/goal_pipeline/change_report.hpp"

namespace vilmep::goal_pipeline {
namespace {

// Whether the work tree holds at `path` what HEAD holds there (or neither holds it).
bool same_as_head(const WorkTreeSnapshot& now, const std::string& path) {
  const auto file = now.files().find(path);
  const auto head = now.committed().find(path);
  const bool in_tree = file != now.files().end();
  const bool in_head = head != now.committed().end();
  return in_tree == in_head && (!in_tree || file->second == head->second);
}

// Whether `mode` is a regular file's, as git writes it.
bool is_file_mode(const std::string& mode) {
  return mode == "100644" || mode == "100755";
}

// The entry to commit for a file the goal changed, which the work tree holds as `now`: its
// content, with the mode the file had at the goal's start, so that a mode someone else changed
// meanwhile stays out of the goal's commit (the goal's tools keep a file's mode); but where the
// goal's own command changed the mode and the file holds what it left, with that mode.
git::Entry committed_entry(const CommitInputs& inputs, const std::string& path, git::Entry now) {
  if (inputs.start == nullptr) return now;
  const auto then = inputs.start->files().find(path);
  if (then == inputs.start->files().end() || !is_file_mode(then->second.mode) ||
      !is_file_mode(now.mode)) {
    return now;
  }
  const auto set = inputs.modes_set.find(path);
  const bool goals_mode =
      set != inputs.modes_set.end() && ((set->second & S_IXUSR) != 0) == (now.mode == "100755");
  if (!goals_mode) now.mode = then->second.mode;
  return now;
}

}  // namespace

CommitPlan plan_commit(const CommitInputs& inputs) {
  CommitPlan plan;
  plan.head = inputs.now->head();
  std::vector<WorkTreeChange> committed;
  for (const WorkTreeChange& change : inputs.changed) {
    const std::string& path = change.path;
    if (inputs.now->nested_repository_of(path)) {
      plan.left_out.emplace_back(path, LeftOutReason::kNestedRepository);
      continue;
    }
    if (inputs.settings_file == path) {
      plan.left_out.emplace_back(path, LeftOutReason::kGitSettings);
      continue;
    }
    if (inputs.start != nullptr && inputs.start->is_uncommitted(path)) {
      plan.left_out.emplace_back(path, LeftOutReason::kUsersChanges);
      continue;
    }
    const auto now = inputs.now->files().find(path);
    const bool in_tree = now != inputs.now->files().end();
    // An .env written, a key removed.
    if (git_ignores(change, inputs.start, *inputs.now)) {
      logging::get_logger("vilmep.goal_pipeline").info("Not committing {}: git ignores it.", path);
      plan.ignored.push_back(path);
      continue;
    }
    if (const auto version = inputs.goal_versions.find(path);
        version != inputs.goal_versions.end() && (in_tree || change.kind == ChangeKind::kDeleted)) {
      if (!version->second.applies) {
        plan.left_out.emplace_back(path, version->second.unless);
        continue;
      }
      const auto head = inputs.now->committed().find(path);
      std::optional<git::Entry> entry;
      if (const std::optional<std::string>& blob = version->second.blob) {
        const std::string mode = in_tree                                 ? now->second.mode
                                 : head != inputs.now->committed().end() ? head->second.mode
                                                                         : "100644";
        entry = committed_entry(inputs, path, {.mode = mode, .id = *blob});
      }
      const bool as_head = head == inputs.now->committed().end() ? !entry : entry == head->second;
      if (as_head) {
        plan.already_committed.push_back(path);
        continue;
      }
      plan.entries.emplace(path, entry);
      committed.push_back({path, entry ? change.kind : ChangeKind::kDeleted});
      continue;
    }
    if (inputs.rewritten.contains(path)) {
      plan.left_out.emplace_back(path, LeftOutReason::kOtherWriter);
      continue;
    }
    if (same_as_head(*inputs.now, path)) {
      plan.already_committed.push_back(path);
      continue;
    }
    plan.entries.emplace(
        path, in_tree ? std::optional<git::Entry>(committed_entry(inputs, path, now->second))
                      : std::nullopt);
    committed.push_back({path, in_tree ? change.kind : ChangeKind::kDeleted});
  }
  // Named for you to commit only where the work tree differs from HEAD: what a pull or a commit
  // of yours brought in meanwhile is committed already.
  for (const WorkTreeChange& change : inputs.others)
    if (!same_as_head(*inputs.now, change.path))
      plan.left_out.emplace_back(change.path, LeftOutReason::kNotTheGoals);
  for (const WorkTreeChange& change : inputs.project_outputs)
    if (!same_as_head(*inputs.now, change.path))
      plan.left_out.emplace_back(change.path, LeftOutReason::kProjectOutput);
  std::sort(plan.left_out.begin(), plan.left_out.end());
  plan.described = deltas_of_changed_files(inputs.deltas, committed);
  return plan;
}

std::string_view left_out_text(LeftOutReason reason) {
  switch (reason) {
    case LeftOutReason::kUsersChanges:
      return "it held changes of yours that were not committed, which cannot be told from the "
             "goal's";
    case LeftOutReason::kOtherWriter:
      return "it changed after the goal wrote it (you, or another program)";
    case LeftOutReason::kGitSettings:
      return "git reads its settings from it: review the change before you commit it";
    case LeftOutReason::kNotTheGoals:
      return "no tool or command of the goal changed it (your change)";
    case LeftOutReason::kProjectOutput:
      return "only the project's own commands (tests, lint, build, format) made or changed it";
    case LeftOutReason::kEditsOverlap:
      return "it changed beside the goal's edits, on the lines they change or next to them, so "
             "they cannot be taken apart from that change";
    case LeftOutReason::kNestedRepository:
      return "it lies in a submodule or another repository inside the project, which the goal's "
             "commit does not enter: commit it in that repository";
  }
  return "";
}

}  // namespace vilmep::goal_pipeline
