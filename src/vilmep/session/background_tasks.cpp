#include "vilmep/session/background_tasks.hpp"

#include <exception>

#include "base/log/logging.hpp"

#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

logging::Logger& background_task_log() {
  return logging::get_logger("vilmep.utils");
}

}  // namespace

void internal::log_background_failure(const aio::AnyTask& task) {
  const std::exception_ptr error = task.error();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    background_task_log().error("Background task {} failed: {}", task.name(), e.what());
  } catch (...) {
    aio::rethrow_if_cancelled();
    background_task_log().error("Background task {} failed", task.name());
  }
}

void internal::keep_background_task(const aio::AnyTask& task) {
  if (has_state()) get_state().background_tasks.add(task);
}

}  // namespace vilmep
