// The relevant-file step as the workflow runs it: one retry after an empty pick, the answer
// stored as the goal record's files and listed for the user.
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/file_picker.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {

aio::Awaitable<void> run_file_picker() {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  app().disable_input(issue->files.empty() ? "Identifying relevant files"
                                           : "Recompiling list of relevant files");
  std::vector<std::string> files = co_await file_picker(*issue);
  if (files.empty()) {
    runner_log().info("No files selected in first attempt. Retrying file selection.");
    files = co_await file_picker(*issue);
  }
  issue->files = files;
  runner_log().info("Relevant files: {}", json::py_repr(json::Json(files)));

  if (files.empty()) {
    cout("\nNo relevant files identified.", "yellow");
    co_return;
  }
  cout("\nRelevant files:", "bold");
  for (const std::string& file : files)
    cout("  - " + text::quote_unprintable_name(file), "blue");
}

}  // namespace vilmep::goal_pipeline
