// A fixture for the interactive goal runners: a signed-in session in a temporary, initialised
// project with three project files, the real model gateway behind scripted providers that answer
// each planning step from its own queue, and a terminal application whose choice operation can
// also deliver keys it did not offer.
//
//   TEST_F(RunnerTest, X) {
//     goal("Add caching");
//     models.plans.push_back(plan("Do it.", 3));
//     app.choices.push_back("y");
//     run(goal_pipeline::run_solution_planner(false));
//   }
#pragma once

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/env.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {

// The fake application; raw_choices answer get_choice first, also with keys it did not offer,
// and each wait for input records the input box's text.
class RunnerApp : public FakeTerminalApp {
 public:
  aio::Awaitable<std::string> get_choice(std::vector<std::string> keys = {}) override {
    if (raw_choices.empty()) {
      std::string key = co_await FakeTerminalApp::get_choice(std::move(keys));
      co_return key;
    }
    calls.push_back({"get_choice", "raw"});
    std::string key = raw_choices.front();
    raw_choices.pop_front();
    co_return key;
  }

  // Records what the input box holds when each wait starts (a prefilled edit shows here).
  aio::Awaitable<std::string> wait_for_input() override {
    box_at_wait.push_back(input_box.text());
    std::string line = co_await FakeTerminalApp::wait_for_input();
    co_return line;
  }

  std::deque<std::string> raw_choices;
  std::vector<std::string> box_at_wait;
};

// What the planning steps' models answer, one queue per step; an empty queue fails the call.
struct ModelScript {
  std::deque<json::Json> selections;   // file lists of the file picker
  std::deque<json::Json> questions;    // question lists of the questioner
  std::deque<json::Json> refinements;  // rewritten goal texts
  std::deque<json::Json> plans;        // Proposal maps
  std::deque<json::Json> goal_sets;    // EpicGoals maps
  std::deque<json::Json> summaries;    // plain texts (requests without a response format)
};

inline json::Json plan(const std::string& text, int dev_time,
                       std::vector<std::string> modify_files = {}) {
  return {{"text", text},
          {"dev_time", dev_time},
          {"modify_files", modify_files},
          {"context_files", json::Json::array()},
          {"remove_files", json::Json::array()}};
}

// Public members, so that the check functions of case tables can reach them.
class RunnerTest : public BackendTest {
 public:
  RunnerTest() : providers_([this](const ProviderCallRecord& call) { return respond(call); }) {
    session().tui = &app;
    app.input = &app.input_box;
    write_file(dir_.path() / PROJECT_RC_FILE, "{}\n");
    write_file(dir_.path() / PROJECT_IGNORE_FILE, "");  // the set-up has run
    session().project.project_files = {"src/a.py", "src/b.py", "docs/x.md"};
    session().cli_options["no_index"] = true;
  }

  // Installs the record built from `text` as the current goal and answers it.
  Issue& goal(const std::string& text) {
    get_workflow_state().issue = std::make_shared<Issue>(issue_builder(text));
    return issue();
  }
  Issue& issue() { return *get_workflow_state().issue; }

  // The model requests since the last forget_calls whose response format is `format` (null:
  // plain text).
  std::vector<ProviderCallRecord> calls_for(const schema::RecordPtr& format) const {
    std::vector<ProviderCallRecord> found;
    const std::vector<ProviderCallRecord>& calls = providers_.calls();
    for (std::size_t i = first_call_; i < calls.size(); ++i) {
      if (calls[i].params.response_format == format) found.push_back(calls[i]);
    }
    return found;
  }
  void forget_calls() { first_call_ = providers_.calls().size(); }

  // Whether `entry` was printed.
  bool printed(const Printed& entry) const {
    return std::find(app.printed.begin(), app.printed.end(), entry) != app.printed.end();
  }
  // How often a print call had exactly `text`.
  std::size_t count_printed(const std::string& text) const {
    return std::count_if(app.printed.begin(), app.printed.end(),
                         [&](const Printed& p) { return p.text == text; });
  }

  RunnerApp app;
  ModelScript models;

 private:
  ai::ProviderReply respond(const ProviderCallRecord& call) {
    const schema::RecordPtr& format = call.params.response_format;
    struct Route {
      const schema::RecordPtr* format;
      std::deque<json::Json>* queue;
      const char* key;  // the member the answer goes under; null: the map itself
    };
    const Route routes[] = {
        {&reply_schemas::Selections(), &models.selections, "files"},
        {&reply_schemas::Questions(), &models.questions, "questions"},
        {&reply_schemas::ClarifiedGoal(), &models.refinements, "clarified_goal"},
        {&reply_schemas::Proposal(), &models.plans, nullptr},
        {&reply_schemas::EpicGoals(), &models.goal_sets, nullptr},
    };
    std::deque<json::Json>* queue = &models.summaries;
    const char* key = nullptr;
    for (const Route& route : routes) {
      if (format && format == *route.format) {
        queue = route.queue;
        key = route.key;
      }
    }
    if (queue->empty()) throw std::logic_error("unscripted model request");
    json::Json next = std::move(queue->front());
    queue->pop_front();
    return answer(key ? json::Json{{key, std::move(next)}} : std::move(next));
  }

  ScriptedProviders providers_;
  std::size_t first_call_ = 0;
};

}  // namespace vilmep::testing
