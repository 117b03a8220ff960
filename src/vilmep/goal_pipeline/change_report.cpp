#include "vilmep/goal_pipeline/change_report.hpp"

#include <map>
#include <string>

#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/session/state.hpp"
#include "vilmep/session/utils.hpp"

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

void print_explanations() {
  cout("\nExplanation of code changes:", "underline");
  const std::vector<FileDelta>& deltas = get_workflow_state().issue->deltas;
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

}  // namespace vilmep::goal_pipeline
