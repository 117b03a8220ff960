/*
 * Runs the index refresh as a task of its own and waits for it, so that the session can hold a
 * handle to the work while the command handles its ending. The command refuses a second run,
 * publishes the task, and turns cancellation or an error into its closing message or log entry.
 * TaskClosing does the cleanup on leaving.
 */
#include "vilmep/command_handlers/reindex_cmd.hpp"

#include <exception>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/command_handlers/task_closing.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/index_damage.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

// The steps run strictly one after another, and an exception in one keeps the later ones from
// starting. `services` is taken by value, so it stays alive across the waits.
aio::Awaitable<void> refresh_index(CommandServices services) {
  co_await set_aside_damaged_index();
  co_await set_project_files();
  aio::Awaitable<DigestReport> digest = services.codebase_digest();
  const DigestReport report = co_await std::move(digest);
  // Files left unsummarised have had their red line: the index is not up to date.
  if (report.complete()) cout("\nCodebase index is up-to-date.", "green");
}

}  // namespace

aio::Awaitable<void> reindex_cmd(CommandContext context) {
  TaskState& tasks = context.session.tasks;
  if (tasks.current_reindex_task.valid() && !tasks.current_reindex_task.done()) {
    cout("\nCodebase index update already in progress.", "yellow");
    co_return;
  }
  // Drops a finished task left by an earlier run. While `own` is still empty, taken_over would see
  // that leftover as another run's task and skip the cleanup if disable_input threw.
  tasks.current_reindex_task = aio::Task<>();
  aio::Task<> own;
  // Keeps references to both tasks, so it must be declared after `own` in order to be destroyed
  // before it.
  TaskClosing closing(tasks.current_reindex_task, own);
  try {
    if (TerminalAppInterface* app = context.session.tui)
      app->disable_input("Updating codebase index");
    own = background_task(refresh_index(command_services(context.services)), "reindex");
    tasks.current_reindex_task = own;
    co_await own;
  } catch (const aio::Cancelled&) {
    logging::get_logger().debug("reindex_cmd was cancelled.");
  } catch (const std::exception&) {
    cout("\nAn error occurred while updating the codebase index.", "red");
    logging::get_logger().exception("Error during /reindex command");
  }
}

}  // namespace vilmep::command_handlers
