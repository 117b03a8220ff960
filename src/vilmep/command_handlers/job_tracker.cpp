#include "vilmep/command_handlers/job_tracker.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/log/logging.hpp"

#include "vilmep/command_handlers/login_cmd.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {
namespace {

constexpr const char* kResetLine = "\nVilmep has been reset, enter a command to continue.";

logging::Logger& job_tracker_log() {
  return logging::get_logger("vilmep.job_tracker");
}

bool is_waiting_mode(InputMode mode) {
  return mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT ||
         mode == InputMode::PICKER;
}

TerminalAppInterface* app() {
  return get_state().tui;
}

// Waits up to the cleanup bound for a task whose cancellation has been requested, and logs how
// it ended: a timely cancellation or result silently, an error with its trace, an overrun as a
// warning. The task is left as it is.
aio::Awaitable<void> await_task_cancellation(aio::AnyTask task, std::string task_name) {
  std::vector<aio::AnyTask> tasks{task};
  const aio::WaitResult waited = co_await aio::wait_all(std::move(tasks), kResetCleanupBound);
  if (waited.done.empty()) {
    job_tracker_log().warning("Cancelled {} did not stop within the cleanup bound.", task_name);
    co_return;
  }
  if (task.cancelled()) co_return;
  if (const std::exception_ptr error = task.error()) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      job_tracker_log().exception("Exception while awaiting cancelled {}: {}", task_name,
                                  aio::error_message(error));
    }
  }
}

// Cancels a running task and waits for it; answers whether there was one to cancel.
aio::Awaitable<bool> cancel_task_if_active(aio::AnyTask task, std::string task_name) {
  if (!task.valid() || task.done()) co_return false;
  task.cancel();
  co_await await_task_cancellation(task, std::move(task_name));
  co_return true;
}

// As cancel_task_if_active, and then empties `field` when it still holds the cancelled task (its
// own clean-up may have put a new one there). `field` is a member of the session record, which
// outlives the reset; it is taken by reference so that it is read again after the wait.
aio::Awaitable<bool> cancel_and_clear(aio::Task<>& field, std::string task_name) {
  const aio::Task<> task = field;
  const bool cancelled = co_await cancel_task_if_active(task, std::move(task_name));
  if (cancelled && field == task) field = aio::Task<>();
  co_return cancelled;
}

aio::Awaitable<void> cancel_current_chat_task() {
  ChatState& chat = get_state().chat;
  const aio::Task<> task = chat.current_chat_task;
  if (!task.valid()) co_return;
  if (!task.done()) {
    task.cancel();
    co_await await_task_cancellation(task, "chat task");
  }
  get_state().chat.current_chat_task = aio::Task<>();
}

// Cancels the pending prompt of the chat, whatever mode it waits in, and empties the input box.
// Neither step may stop the reset.
void cancel_input_future() {
  try {
    if (TerminalAppInterface* a = app(); a && a->input_future && !a->input_future->done())
      a->input_future->cancel();
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
  try {
    if (TerminalAppInterface* a = app(); a && a->input) a->input->set_text("");
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
}

aio::Awaitable<void> abort_chat_reset() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  co_await cancel_current_chat_task();
  get_state().chat.thinking_level = ThinkingLevel::DEFAULT;
  receive_command();
  cancel_input_future();
}

// Cancels the prompt a workflow is waiting on; answers whether there was one.
bool cancel_waiting_input() {
  TerminalAppInterface* a = app();
  if (!a || !is_waiting_mode(get_workflow_state().input_mode)) return false;
  if (!a->input_future || a->input_future->done()) return false;
  a->input_future->cancel();
  return true;
}

aio::Awaitable<bool> cancel_workflow_tasks() {
  bool aborted = false;
  // The goal task's reference stays: its owner reads the outcome from it.
  const aio::Task<> goal = get_workflow_state().current_goal_task;
  const bool goal_cancelled = co_await cancel_task_if_active(goal, "current_goal_task");
  aborted = goal_cancelled;
  const bool iteration_cancelled = co_await cancel_and_clear(
      get_workflow_state().current_goals_iteration_task, "current_goals_iteration_task");
  aborted = aborted || iteration_cancelled;
  const bool reader_cancelled = co_await cancel_and_clear(
      get_workflow_state().current_goals_file_reader_task, "current_goals_file_reader_task");
  co_return aborted || reader_cancelled;
}

aio::Awaitable<bool> cancel_application_tasks() {
  const aio::Task<> init = get_state().tasks.current_init_task;
  const bool init_cancelled = co_await cancel_task_if_active(init, "current_init_task");
  const aio::Task<> reindex = get_state().tasks.current_reindex_task;
  const bool reindex_cancelled = co_await cancel_task_if_active(reindex, "current_reindex_task");
  const bool mcp_cancelled = co_await cancel_and_clear(get_state().tasks.current_mcp_settings_task,
                                                       "current_mcp_settings_task");
  const bool login_cancelled =
      co_await cancel_and_clear(get_state().tasks.pending_login_task, "pending_login_task");
  // Servers are discovered by tasks of their own, which the load only starts.
  TerminalAppInterface* a = app();
  const bool discovery_stopped = a != nullptr && a->stop_mcp_discovery();
  co_return init_cancelled || reindex_cancelled || mcp_cancelled || login_cancelled ||
      discovery_stopped;
}

void restore_command_mode(bool aborted_something) {
  TerminalAppInterface* a = app();
  if (aborted_something || get_workflow_state().input_mode != InputMode::COMMAND ||
      (a && a->input && a->input->disabled()))
    receive_command();
}

}  // namespace

aio::Awaitable<void> abort_process() {
  ++get_state().tasks.resets;
  cout(kResetLine, "yellow");
  get_issue().yolo.set(false);
  if (get_workflow_state().input_mode == InputMode::CHAT) {
    co_await abort_chat_reset();
    co_return;
  }
  bool aborted_something = cancel_waiting_input();
  const bool workflow_cancelled = co_await cancel_workflow_tasks();
  const bool application_cancelled = co_await cancel_application_tasks();
  restore_command_mode(aborted_something || workflow_cancelled || application_cancelled);
}

}  // namespace vilmep
