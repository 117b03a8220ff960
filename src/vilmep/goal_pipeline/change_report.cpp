#include "vilmep/goal_pipeline/change_report.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {

std::vector<FileDelta> collate_deltas(const std::vector<FileDelta>& accumulated_deltas) {
  std::vector<FileDelta> collated;
  std::map<std::string, std::size_t> index_of_path;
  for (const FileDelta& delta : accumulated_deltas) {
    const auto [it, first] =
        index_of_path.try_emplace(text::normpath(delta.filepath), collated.size());
    if (first) {
      collated.push_back(delta);
      continue;
    }
    FileDelta& merged = collated[it->second];
    merged.explanation += "\n\n" + delta.explanation;
    merged.deleted = delta.deleted;
  }
  return collated;
}

std::vector<FileDelta> deltas_of_changed_files(const std::vector<FileDelta>& deltas,
                                               const std::vector<WorkTreeChange>& changed) {
  std::map<std::string, ChangeKind> kinds;
  for (const WorkTreeChange& change : changed)
    kinds.emplace(change.path, change.kind);
  std::vector<FileDelta> shown;
  std::set<std::string> named;
  for (const FileDelta& delta : deltas) {
    const std::string path = text::normpath(delta.filepath);
    const auto kind = kinds.find(path);
    if (kind == kinds.end()) {
      logging::get_logger("vilmep.goal_pipeline")
          .info("Not listing {}: the goal did not change it.", delta.filepath);
      continue;
    }
    named.insert(path);
    FileDelta kept = delta;
    kept.deleted = kind->second == ChangeKind::kDeleted;
    shown.push_back(std::move(kept));
  }
  for (const auto& [path, kind] : kinds) {
    if (named.contains(path)) continue;
    shown.push_back({path, kind == ChangeKind::kDeleted, std::string(kNoExplanation)});
  }
  return shown;
}

bool git_ignores(const WorkTreeChange& change, const WorkTreeSnapshot* start,
                 const WorkTreeSnapshot& now) {
  return !now.files().contains(change.path) && !now.committed().contains(change.path) &&
         (change.kind != ChangeKind::kDeleted ||
          (start != nullptr && !start->files().contains(change.path)));
}

std::set<std::string> ignored_changes(const std::vector<WorkTreeChange>& changed,
                                      const WorkTreeSnapshot* start, const WorkTreeSnapshot* now) {
  std::set<std::string> ignored;
  if (now == nullptr || !now->through_git()) return ignored;
  for (const WorkTreeChange& change : changed)
    if (git_ignores(change, start, *now)) ignored.insert(change.path);
  return ignored;
}

// A note after a file's name in a list: whether the goal made or deleted it.
std::string kind_note(ChangeKind kind) {
  if (kind == ChangeKind::kAdded) return " (new)";
  if (kind == ChangeKind::kDeleted) return " (deleted)";
  return {};
}

void print_explanations(const std::vector<WorkTreeChange>& changed,
                        const std::set<std::string>& ignored) {
  cout("\nExplanation of code changes:", "underline");
  const std::vector<FileDelta>& records = get_workflow_state().issue->deltas;
  std::set<std::string> named;
  for (const FileDelta& delta : records)
    named.insert(text::normpath(delta.filepath));
  std::vector<WorkTreeChange> explained;
  std::vector<std::pair<std::string, std::string>> folded;
  for (const WorkTreeChange& change : changed) {
    if (ignored.contains(change.path) && !named.contains(change.path)) {
      folded.emplace_back(change.path, kind_note(change.kind));
    } else {
      explained.push_back(change);
    }
  }
  const std::vector<FileDelta> deltas = deltas_of_changed_files(records, explained);
  if (deltas.empty() && folded.empty()) {
    cout("No code changes were generated.", "yellow");
    return;
  }
  for (const FileDelta& delta : deltas) {
    const std::string shown = text::quote_unprintable_name(delta.filepath);
    if (delta.deleted) {
      cout("\n" + shown + " (DELETED)", "red");
    } else {
      cout("\n" + shown, "blue");
    }
    cout(delta.explanation, "markdown");
  }
  if (!folded.empty()) {
    cout(
        "\nThe goal also changed these files git ignores (never committed):" + listed_lines(folded),
        "yellow");
  }
}

std::string report_files_left_changed(std::string_view heading,
                                      const std::vector<WorkTreeChange>& changed,
                                      std::string_view restore_hint,
                                      const std::set<std::string>& apart) {
  if (changed.empty()) return {};
  const std::string lines = std::string(heading) + changed_file_lines(changed, apart);
  cout(lines, "yellow");
  cout(std::string(restore_hint), "white");
  return lines + "\n" + std::string(restore_hint);
}

std::string report_project_outputs(const std::vector<WorkTreeChange>& outputs,
                                   std::string_view restore_hint) {
  if (outputs.empty()) return {};
  std::string lines =
      "\nThe project's own commands (tests, lint, build, format) changed these files during the "
      "goal:";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const WorkTreeChange& change : outputs)
    entries.emplace_back(change.path, kind_note(change.kind));
  lines += listed_lines(entries);
  cout(lines, "yellow");
  cout(std::string(restore_hint), "white");
  return lines + "\n" + std::string(restore_hint);
}

}  // namespace vilmep::goal_pipeline
