// The long-running commands' fixture: a session rooted in a new project folder with the
// recording terminal application, a capture of the log, and in-process stand-ins for the goal
// workflow, the first-time initialisation and the index refresh (put back at the end).
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class CommandTaskTest : public ::testing::Test {
 protected:
  CommandTaskTest() : session_(dir_.path(), &app_) {}

  void install(command_handlers::CommandServices services) {
    session_.services().commands = std::move(services);
  }
  Services& services() { return session_.services(); }
  // How often the input box was handed back.
  long hand_backs() const {
    return std::count(app_.calls.begin(), app_.calls.end(), Call{"enable_input", ""});
  }
  bool logged_prefix(const std::string& start) const {
    const auto lines = log_.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(start, 0) == 0; });
  }
  bool logged(const std::string& line) const {
    const auto lines = log_.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  LogCapture log_;
};

// The goal workflow stand-in: records each run, then ends as scripted, setting `goal_status`
// (and, for an epic, `epic` and the goal record's `full_auto`) as the workflow does. A blocking
// run waits for `release`; a cancelled one records CANCELLED and, with `slow_unwind`, waits for
// `unwound` before it passes the cancellation on. It never hands the input back itself, so that
// the tests count the commands' own hand-backs.
struct FakePipeline {
  struct Run {
    std::string text;
    bool continue_previous;
    bool epic;
    InputMode mode;           // the input mode when the run started
    std::string placeholder;  // the input box's placeholder and text then
    std::string box_text;
  };
  std::vector<Run> runs;
  int cancelled = 0;
  bool block = false;
  bool slow_unwind = false;
  aio::Event release;
  aio::Event unwound;
  GoalStatus status = GoalStatus::SUCCESS;
  std::optional<json::Json> epic_record;
  bool full_auto = false;

  aio::Awaitable<void> run(goal_pipeline::GoalRequest request) {
    const std::string text = request.user_input;
    const bool continue_previous = request.continue_previous;
    const bool epic = request.mode == WorkflowMode::EPIC;
    WorkflowState& workflow = get_workflow_state();
    InputBox* box = get_state().tui != nullptr ? get_state().tui->input : nullptr;
    runs.push_back({text, continue_previous, epic, workflow.input_mode,
                    box != nullptr ? box->placeholder() : "", box != nullptr ? box->text() : ""});
    workflow.goal_status.reset();
    if (epic) workflow.epic = json::Json::object();
    bool was_cancelled = false;
    if (block) {
      try {
        co_await release.wait();
      } catch (const aio::Cancelled&) {
        was_cancelled = true;
      }
    }
    if (was_cancelled) {
      ++cancelled;
      workflow.goal_status = GoalStatus::CANCELLED;
      if (slow_unwind) co_await unwound.wait();
      throw aio::Cancelled{};
    }
    workflow.goal_status = status;
    if (epic && epic_record) workflow.epic = *epic_record;
    workflow.issue->full_auto = full_auto;
  }
};

// Lets the loop run until `ready()` holds; fails the test after a great many turns.
inline aio::Awaitable<void> until(std::function<bool()> ready) {
  for (int turn = 0; turn < 1000000; ++turn) {
    if (ready()) co_return;
    co_await aio::yield_now();
  }
  ADD_FAILURE() << "the awaited state never came";
}

}  // namespace vilmep::testing
