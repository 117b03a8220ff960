// A goal workflow in a temporary project for the driver's tests: a signed-in session with money
// on the backend stand-in, the project root in a folder of its own, and scripted models that
// answer each request by its response format through the real gateway and tools.
//
//   models_.plan = proposal_plan({"hello.txt"}, 3);
//   models_.writes = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
//   models_.deltas = {delta("hello.txt", "Added the greeting.")};
//   run_and_drain(goal_pipeline::goal_pipeline("Greet #full-auto"));
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {

// What the scripted models answer, by response format.
struct ScriptedModels {
  json::Json files = json::Json::array();      // Selections
  json::Json questions = json::Json::array();  // the first round's; later rounds get none
  json::Json plan;                             // Proposal
  std::vector<ScriptedToolCall> writes;        // the code writer's tool calls
  json::Json deltas = json::Json::array();     // GoalDeltas
  json::Json epic_goals;                       // EpicGoals
  std::string headline = "Add a greeting";     // free text (the commit title)
  json::Json test_list = json::Json::array();  // FailedTestFilesList's failing test files
  std::string repair_answer;                   // the test repair agent's free text
  std::set<std::string> failing;               // formats whose requests fail
  std::vector<std::string> asked;              // the format of every request, in order
  std::vector<std::string> prompts;            // the prompt of every request, in order
  // Runs before the answer to each request, given its format: another writer at work while
  // the model thinks.
  std::function<void(const std::string&)> meanwhile;

  static std::string format_of(const ProviderCallRecord& call) {
    return call.params.response_format ? call.params.response_format->name : "";
  }

  ai::ProviderReply respond(const ProviderCallRecord& call) {
    const std::string format = format_of(call);
    asked.push_back(format);
    prompts.push_back(call.prompt);
    if (meanwhile) meanwhile(format);
    if (failing.count(format)) throw std::runtime_error("model down for " + format);
    if (format == "Selections") return answer(json::Json{{"files", files}});
    if (format == "Questions") {
      const json::Json first_round = std::exchange(questions, json::Json::array());
      return answer(json::Json{{"questions", first_round}});
    }
    if (format == "ClarifiedGoal") return answer(json::Json{{"clarified_goal", "Clarified."}});
    if (format == "Proposal") return answer(plan);
    if (format == "GoalDeltas") return answer(json::Json{{"deltas", deltas}});
    if (format == "EpicGoals") return answer(epic_goals);
    if (format == "FailedTestFilesList") return answer(json::Json{{"test_files", test_list}});
    if (format.empty() &&
        call.prompt.find("==VIL==TEST_REPAIR_INSTRUCTIONS==MEP==") != std::string::npos) {
      return answer(repair_answer);
    }
    if (format.empty()) return answer(headline);
    throw std::runtime_error("unexpected request for " + format);
  }
};

inline json::Json proposal_plan(std::vector<std::string> modify, std::int64_t dev_time,
                                std::vector<std::string> remove = {}) {
  return {{"text", "1. Write the greeting."},
          {"dev_time", dev_time},
          {"modify_files", modify},
          {"context_files", json::Json::array()},
          {"remove_files", remove}};
}

inline json::Json delta(const std::string& path, const std::string& explanation,
                        bool deleted = false) {
  return {{"filepath", path}, {"deleted", deleted}, {"explanation", explanation}};
}

class GoalWorkflowTest : public BillingTest {
 protected:
  GoalWorkflowTest()
      : providers_([this](const ProviderCallRecord& call) { return models_.respond(call); }) {
    sign_in(std::chrono::hours(1));
    put_billing(100, false);
    std::filesystem::create_directories(root());
    get_project_state().project_root = root();
    write_file(root() / ".vilmeprc", R"({"dev_rate": 62.5})");
    write_file(root() / ".vilmepignore", "");  // the set-up has run
    session().cli_options = json::Json{{"no_index", true}};
    providers_.set_tool_script([this](const ProviderCallRecord& call) {
      return ScriptedModels::format_of(call) == "GoalDeltas" ? models_.writes
                                                             : std::vector<ScriptedToolCall>{};
    });
  }

  std::filesystem::path root() const { return dir_.path() / "project"; }
  Issue& issue() { return *get_workflow_state().issue; }
  const std::optional<GoalStatus>& status() { return get_workflow_state().goal_status; }
  std::string git(const std::vector<std::string>& args) { return git_.run(root(), args); }

  void run_goal(std::string text, bool epic = false) {
    app_.printed.clear();
    goal_pipeline::GoalRequest request{.user_input = std::move(text),
                                       .mode = epic ? WorkflowMode::EPIC : WorkflowMode::GOAL};
    run_and_drain(goal_pipeline::goal_pipeline(std::move(request)));
  }

  bool printed(const Printed& line) const {
    for (const Printed& p : app_.printed)
      if (p == line) return true;
    return false;
  }
  // All that was printed, a line each.
  std::string said() const {
    std::string text;
    for (const Printed& p : app_.printed)
      text += p.text + "\n";
    return text;
  }

  // The code writer's tool calls: a shell command it asks for, a file it saves.
  static ScriptedToolCall shell(const std::string& command) {
    return {"unrestricted_shell", {{"command", command}, {"reason", "as planned"}}};
  }
  static ScriptedToolCall save(const std::string& path, const std::string& contents) {
    return {"save_file", {{"filepath", path}, {"contents", contents}}};
  }

  GitSandbox git_;
  ScriptedModels models_;
  ScriptedProviders providers_;
};

}  // namespace vilmep::testing
