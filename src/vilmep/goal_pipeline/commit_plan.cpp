#include "vilmep/goal_pipeline/commit_plan.hpp"

#include <algorithm>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/goal_pipeline/change_report.hpp"

namespace vilmep::goal_pipeline {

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
    if (inputs.rewritten.contains(path)) {
      plan.left_out.emplace_back(path, LeftOutReason::kOtherWriter);
      continue;
    }
    const auto now = inputs.now->files().find(path);
    const auto head = inputs.now->committed().find(path);
    const bool in_tree = now != inputs.now->files().end();
    const bool in_head = head != inputs.now->committed().end();
    if (in_tree == in_head && (!in_tree || now->second == head->second)) {
      plan.already_committed.push_back(path);
      continue;
    }
    if (!in_tree && change.kind != ChangeKind::kDeleted) {
      // There, but git ignores it.
      logging::get_logger("vilmep.goal_pipeline").info("Not committing {}: git ignores it.", path);
      continue;
    }
    plan.entries.emplace(path, in_tree ? std::optional<git::Entry>(now->second) : std::nullopt);
    committed.push_back({path, in_tree ? change.kind : ChangeKind::kDeleted});
  }
  for (const WorkTreeChange& change : inputs.others)
    plan.left_out.emplace_back(change.path, LeftOutReason::kNotTheGoals);
  for (const WorkTreeChange& change : inputs.project_outputs)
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
    case LeftOutReason::kNestedRepository:
      return "it lies in a submodule or another repository inside the project, which the goal's "
             "commit does not enter: commit it in that repository";
  }
  return "";
}

}  // namespace vilmep::goal_pipeline
