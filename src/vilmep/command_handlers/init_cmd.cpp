/*
 * Runs the index bootstrap as a background task that the session holds in current_init_task, after
 * cancelling a run still active there. The coroutine awaits that task, logs a cancellation at
 * debug level and shows a std::exception in red, while the TaskClosing guard does the closing work
 * on each way out.
 */
#include "vilmep/command_handlers/init_cmd.hpp"

#include <exception>
#include <string>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/command_handlers/task_closing.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> init_cmd(CommandContext context) {
  TaskState& tasks = context.session.tasks;
  if (tasks.current_init_task.valid() && !tasks.current_init_task.done()) {
    logging::get_logger().warning(
        "init_cmd called while a previous init task was active. Cancelling old task.");
    tasks.current_init_task.cancel();
  }
  tasks.current_init_task = aio::Task<>();
  aio::Task<> own;
  // `own` is declared before the guard and so outlives it; the guard already stands when the task
  // is started.
  TaskClosing closing(tasks.current_init_task, own);
  try {
    own = background_task(command_services(context.services).index_bootstrap(), "init");
    // Stored before the await because abort_process in job_tracker.cpp cancels the task it finds
    // in this field.
    tasks.current_init_task = own;
    co_await own;
  } catch (const aio::Cancelled&) {
    logging::get_logger().debug("init_cmd was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during codebase initialization: ") + e.what(), "red");
    logging::get_logger().exception("Error in init_cmd execution: {}", e.what());
  }
}

}  // namespace vilmep::command_handlers
