// A fixture for the tests of the goal planning steps: a signed-in session in a temporary
// project, scripted providers installed by each test, and helpers that write the project's file
// list, its code-base index rows (the real SQLite file) and the current goal record.
//
//   class FilePicker : public PlanningInputsTest {};
//   TEST_F(FilePicker, X) {
//     project({"src/a.py"}, {{"src/a.py", "{}", "Parser"}});
//     Issue& issue = goal("Add caching #ignore(build/**)");
//     ScriptedProviders providers([](const ProviderCallRecord&) { return answer(...); });
//     run(file_picker(issue));
//   }
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/index/index_rows_support.hpp"

namespace vilmep::testing {

class PlanningInputsTest : public BackendTest {
 protected:
  PlanningInputsTest() { sign_in(std::chrono::hours(1)); }

  // Sets the project's file list and, when `rows` is not empty, writes them to the index.
  void project(std::vector<std::string> files, std::vector<FileRow> rows = {}) {
    get_project_state().project_files = std::move(files);
    if (!rows.empty()) run(write_file_rows(dir_.path(), std::move(rows)));
  }

  // Installs the record built from `text` as the current goal and answers it.
  Issue& goal(const std::string& text) {
    *get_workflow_state().issue = issue_builder(text);
    return *get_workflow_state().issue;
  }
};

}  // namespace vilmep::testing
