#include "vilmep/app/headless_goal.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"
#include "base/text/newlines.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/goals/goal_text_check.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/named_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

logging::Logger& headless_goal_log() {
  return logging::get_logger();
}

// Standard error is a terminal too: what a line carries from files, models or settings is shown
// as the screen shows it.
void write_stderr_line(std::string_view text) {
  const std::string line = text::strip_control_sequences(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The text of an option entry, or "" when it is missing or not a non-empty
// text.
std::string option_text(const json::Json& options, const char* key) {
  if (!options.is_object()) return {};
  const auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool option_flag(const json::Json& options, const char* key) {
  if (!options.is_object()) return false;
  const auto it = options.find(key);
  return it != options.end() && json::is_truthy(*it);
}

bool filled(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

// The goal file as text, read as a goals file is (strict UTF-8), a pipe too ("--goal <(...)"),
// "\r\n" and lone "\r" read as "\n", without a leading byte-order mark. The wait for a pipe's
// writer ends when the read's await is cancelled (the program closing).
struct ReadGoalFile {
  std::string path;
  std::string operator()(std::stop_token stop) const {
    std::string text =
        text::translate_newlines(read_goals_file_text(path, /*pipes=*/true, std::move(stop)));
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
  }
};

// "CLI goal failed." and the cause the screen gave, made safe for a terminal.
std::string failure_line(const std::string& cause) {
  std::string line = "CLI goal failed.";
  if (!cause.empty()) {
    line += ' ';
    line += cause;
  }
  return line;
}

// The files the goal left changed and how to restore them, as the screen gave them, after its
// outcome line: standard error is what a script reads.
void write_files_left_changed(const WorkflowState& workflow) {
  const std::string lines = text::lstrip(workflow.goal_left_changed, "\n");
  if (!lines.empty()) write_stderr_line(lines);
}

// Whether `path` names a pipe, whose goal arrives only when its writer ends it.
bool names_a_pipe(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Closes the application, when there is one.
void close_app(SessionStore& state) {
  if (state.tui != nullptr) state.tui->exit();
}

aio::Awaitable<void> run_headless_goal() {
  SessionStore& state = get_state();
  const std::string goal_path = option_text(state.cli_options, "goal");
  if (goal_path.empty()) co_return;
  const bool exit_on_complete = option_flag(state.cli_options, "exit");

  if (names_a_pipe(goal_path)) {
    cout("\nWaiting for the goal from the pipe " + shortened_name(goal_path) +
             ": it is read when its writer closes it.",
         "yellow");
  }
  std::string goal_text;
  bool read_failed = false;
  try {
    const ReadGoalFile read_goal_file{goal_path};
    goal_text = co_await aio::to_thread(read_goal_file);
  } catch (const std::exception& e) {
    read_failed = true;
    get_workflow_state().goal_status = GoalStatus::FAILURE;
    cout("\nFailed to read goal file: " + shortened_name(goal_path), "red");
    headless_goal_log().exception("Error reading CLI goal file {}: {}", goal_path, e.what());
    write_stderr_line("Error: failed to read goal file " + shortened_name(goal_path) + ": " +
                      e.what());
    if (exit_on_complete) close_app(state);
  }
  if (read_failed) co_return;

  // A goal with nothing to do, or more than the models can take, costs no model call.
  const auto check = [goal_text] { return goal_text_refusal(goal_text); };
  const std::optional<std::string> refusal = co_await aio::to_thread(check);
  if (refusal) {
    WorkflowState& workflow = get_workflow_state();
    workflow.goal_status = GoalStatus::FAILURE;
    workflow.goal_failure_cause = *refusal;
    cout("\nCLI goal refused. " + *refusal, "red");
    write_stderr_line("CLI goal refused. " + *refusal);
    if (exit_on_complete) close_app(state);
    co_return;
  }

  aio::Task<> auto_task = state.tasks.auto_login_task;
  if (auto_task) {
    try {
      co_await auto_task;
    } catch (const std::exception&) {
      headless_goal_log().log(logging::kDebug, "auto_login_task raised an exception",
                              logging::Logger::current_exception_text());
    }
  }

  if (!filled(state.auth.firebase_id_token) || !filled(state.auth.user_id)) {
    const std::string msg =
        "\nAutomatic login failed; aborting CLI goal: " + shortened_name(goal_path);
    cout(msg, "red");
    write_stderr_line(msg);
    if (exit_on_complete) close_app(state);
    co_return;
  }

  WorkflowState& workflow_state = get_workflow_state();
  workflow_state.goal_status.reset();
  state.tui->disable_input("Running goal from CLI");

  bool run_failed = false;
  try {
    workflow_state.current_goal_task = background_task(goal_pipeline::goal_pipeline(goal_text));
    aio::Task<> goal_task = workflow_state.current_goal_task;
    bool cancelled = false;
    bool wait_failed = false;
    try {
      co_await goal_task;
    } catch (const aio::Cancelled&) {
      cancelled = true;
    } catch (const std::exception& e) {
      wait_failed = true;
      headless_goal_log().exception("Error while awaiting the CLI goal workflow: {}", e.what());
    }
    if (cancelled) {
      cout("\nCLI goal cancelled by user.", "yellow");
      write_stderr_line("CLI goal cancelled by user.");
      write_files_left_changed(workflow_state);
      co_return;
    }
    // A goal whose task failed has no trustworthy outcome, whatever it recorded
    // before.
    if (wait_failed) workflow_state.goal_status.reset();
    const std::optional<GoalStatus> status = workflow_state.goal_status;
    if (!exit_on_complete) co_return;
    if (status == GoalStatus::SUCCESS && !workflow_state.goal_not_committed.empty()) {
      write_stderr_line("CLI goal completed; not committed: " + workflow_state.goal_not_committed);
      close_app(state);
    } else if (status == GoalStatus::SUCCESS && !workflow_state.goal_commit_caveat.empty()) {
      write_stderr_line("CLI goal completed; " + workflow_state.goal_commit_caveat);
      close_app(state);
    } else if (status == GoalStatus::SUCCESS) {
      write_stderr_line("CLI goal completed successfully.");
      close_app(state);
    } else if (status == GoalStatus::FAILURE) {
      write_stderr_line(failure_line(workflow_state.goal_failure_cause));
      write_files_left_changed(workflow_state);
      close_app(state);
    } else if (status != GoalStatus::CANCELLED) {
      write_stderr_line("CLI goal did not complete successfully.");
      close_app(state);
    }
  } catch (const std::exception&) {
    run_failed = true;
  }
  if (run_failed) {
    write_stderr_line("Error running the CLI goal.");
    close_app(state);
  }
}

}  // namespace

bool no_one_answers(const SessionStore& store) {
  if (option_text(store.cli_options, "goal").empty()) return false;
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string value = text::to_lower(ci);
  return !(value.empty() || value == "0" || value == "false" || value == "no");
}

aio::Awaitable<void> headless_goal() {
  try {
    co_await run_headless_goal();
  } catch (const aio::Cancelled&) {
    // Closed before the goal ran to its end (a quit, a stop signal): the run still says how it
    // ended, and its status is that of a goal that did not complete.
    write_stderr_line("CLI goal cancelled by user.");
    throw;
  }
}

}  // namespace vilmep
