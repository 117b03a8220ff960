// A goal in a temporary project for the tests of the execution steps: the backend fixture (signed
// in, recording terminal application, log capture) with the project root in a folder of its own,
// so that a command can record its runs beside it (a folder confined commands may write) or
// remove the root to make the next run fail.
//
//   configure("linting", {{"enabled", true}, {"check", record("check") + "exit 1"}});
//   run(lint_step());
//   EXPECT_EQ(runs(), "check\n");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {

class ExecutionStepTest : public BackendTest {
 protected:
  ExecutionStepTest() {
    sign_in(std::chrono::hours(1));
    std::filesystem::create_directories(root());
    get_project_state().project_root = root();
    // The run record lies beside the root: confined commands may write there.
    get_state().user_settings["confinement"]["write_folders"] = {dir_.path().string()};
  }

  std::filesystem::path root() const { return dir_.path() / "project"; }
  Issue& issue() { return *get_workflow_state().issue; }

  // Sets one section of the session's project configuration.
  void configure(const std::string& section, json::Json values) {
    std::optional<json::Json>& config = get_project_state().project_config;
    if (!config) config = json::Json::object();
    (*config)[section] = std::move(values);
  }

  // A shell fragment that appends `name` and a line break to the run record outside the root.
  std::string record(const std::string& name) const {
    return "echo " + name + " >> '" + (dir_.path() / "runs.log").string() + "'; ";
  }
  // The run record: one line per recorded run, in order ("" when nothing ran).
  std::string runs() const {
    const std::filesystem::path log = dir_.path() / "runs.log";
    return std::filesystem::exists(log) ? read_file(log) : "";
  }
  void clear_runs() const { std::filesystem::remove(dir_.path() / "runs.log"); }

  // A fresh start for the next case of a table: an empty root, nothing ran, printed or logged.
  void start_case() {
    clear_runs();
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    app_.printed.clear();
    log_.clear();
  }

  // Runs `step()` twice with failing models: once when every attempt throws (the step must throw)
  // and once when the request ends without an answer (ai::NoAnswerError). Beforehand
  // "work.txt" was saved as "checkpointed\n" in the current checkpoint and then edited; answers
  // its text afterwards, which tells whether a failed attempt reverted that checkpoint.
  template <class Step>
  std::string work_file_after_failed_requests(Step step) {
    write_file(root() / "work.txt", "checkpointed\n");
    create_new_checkpoint({"work.txt"});
    // The step's own edit, as its file tools record it: the revert undoes it.
    const ProjectFile work = ProjectFile::below(root(), "work.txt");
    const FileVersion before = current_version(work);
    write_file(root() / "work.txt", "edited since\n");
    note_file_written(work, before, version_of_bytes("edited since\n"));
    {
      ScriptedProviders failing(
          [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
      EXPECT_THROW(run(step()), std::runtime_error);
    }
    const std::string text = read_file(root() / "work.txt");
    ScriptedProviders no_answer([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
    EXPECT_THROW(run(step()), ai::NoAnswerError);
    return text;
  }

  // A shell fragment that removes the project root, so that every later command fails to start.
  static std::string remove_root() { return "rm -rf \"$PWD\"; "; }
};

// Checks that a request went first to the model that `purpose` puts first when `family` is
// preferred, and that the preference changed the order (so the family was passed on).
inline void expect_first_model(LlmModel sent, LlmPurpose purpose, LlmFamily family) {
  const std::vector<LlmModel> preferred =
      ai::get_model_catalog(purpose, ThinkingLevel::DEFAULT, family);
  ASSERT_NE(preferred.at(0), ai::get_model_catalog(purpose).at(0)) << "pick another family";
  EXPECT_EQ(sent, preferred.at(0));
}

}  // namespace vilmep::testing
