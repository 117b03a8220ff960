// TerminalApp: the shutdown with its deadlines.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/app/terminal_app.hpp"

namespace vilmep {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration time_left(Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - Clock::now());
}

void add_unique(std::vector<aio::AnyTask>& tasks, const aio::AnyTask& task) {
  if (!task.valid()) return;
  if (std::find(tasks.begin(), tasks.end(), task) == tasks.end()) tasks.push_back(task);
}

}  // namespace

std::vector<aio::AnyTask> TerminalApp::owned_session_tasks() const {
  std::vector<aio::AnyTask> tasks;
  for (const aio::AnyTask* field :
       {static_cast<const aio::AnyTask*>(&session_store.chat.current_chat_task),
        static_cast<const aio::AnyTask*>(&session_store.workflow.current_goal_task),
        static_cast<const aio::AnyTask*>(&session_store.workflow.current_goals_file_reader_task),
        static_cast<const aio::AnyTask*>(&session_store.workflow.current_goals_iteration_task),
        static_cast<const aio::AnyTask*>(&session_store.tasks.current_init_task),
        static_cast<const aio::AnyTask*>(&session_store.tasks.current_reindex_task),
        static_cast<const aio::AnyTask*>(&session_store.tasks.auto_login_task),
        static_cast<const aio::AnyTask*>(&session_store.tasks.current_mcp_settings_task)}) {
    add_unique(tasks, *field);
  }
  return tasks;
}

aio::Awaitable<void> TerminalApp::on_unmount() {
  const Clock::time_point deadline = Clock::now() + kShutdownDeadline;
  std::vector<aio::AnyTask> tasks = background_tasks_.tasks();
  for (const aio::AnyTask& task : owned_session_tasks())
    add_unique(tasks, task);
  // What other subsystems started through background_task goes too.
  for (const aio::AnyTask& task : session_store.background_tasks.tasks())
    add_unique(tasks, task);
  session_store.workflow.issue->yolo.set(false);
  add_unique(tasks, spinner_task_);
  for (const aio::AnyTask& task : tasks) {
    if (!task.done()) task.cancel();
  }

  try {
    stop_spinner();
    const Clock::duration left = std::min<Clock::duration>(time_left(deadline), kTaskWait);
    if (!tasks.empty() && left > Clock::duration::zero()) {
      co_await aio::wait_all(tasks, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    logger()->exception("Failed while stopping application background work.");
  }

  try {
    co_await close_mcp(time_left(deadline));
  } catch (const aio::Cancelled&) {
    throw;
  } catch (...) {
    logger()->exception("Failed while closing MCP sessions during application shutdown.");
  }
}

}  // namespace vilmep
