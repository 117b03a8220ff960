#include "vilmep/goal_pipeline/change_report.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

// The goal's change records that name a file the goal changed.
std::vector<FileDelta> changed_file_deltas(const Issue& issue) {
  std::set<std::string> changed;
  for (const std::string& path : issue.modified_files.get())
    changed.insert(text::normpath(path));
  for (std::string& path : files_left_changed(issue))
    changed.insert(std::move(path));
  std::vector<FileDelta> shown;
  for (const FileDelta& delta : issue.deltas) {
    if (changed.contains(text::normpath(delta.filepath))) {
      shown.push_back(delta);
    } else {
      logging::get_logger("vilmep.goal_pipeline")
          .info("Not listing {}: the goal did not change it.", delta.filepath);
    }
  }
  return shown;
}

}  // namespace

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

void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const std::vector<FileDelta> deltas = changed_file_deltas(*get_workflow_state().issue);
  if (deltas.empty()) {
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
}

void report_files_left_changed(std::string_view heading) {
  const std::vector<std::string> left = files_left_changed(*get_workflow_state().issue);
  if (left.empty()) return;
  std::string lines(heading);
  for (const std::string& path : left)
    lines += "\n  - " + text::quote_unprintable_name(path);
  cout(lines, "yellow");
  cout(checkpoint_copies_hint(*get_workflow_state().issue), "white");
}

}  // namespace vilmep::goal_pipeline
