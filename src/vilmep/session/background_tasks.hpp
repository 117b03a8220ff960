// Background tasks: a coroutine started on the running loop that the session keeps until it
// ends (so that shutdown cancels it) and whose failure is logged.
//
//   state.tasks.current_init_task = background_task(index_bootstrap(), "init");
//
// Loop thread only.
#pragma once

#include <string>
#include <utility>

#include "base/aio/task.hpp"

namespace vilmep {

namespace internal {
void log_background_failure(const aio::AnyTask& task);
void keep_background_task(const aio::AnyTask& task);
}  // namespace internal

// Starts `coroutine` as a task on the running loop (none of it runs before this returns) and
// answers the task. While a session record exists, the task is kept in its `background_tasks`
// until it ends, so that shutdown cancels it. A failure of the task is logged at ERROR with the
// task's name.
template <class T>
aio::Task<T> background_task(aio::Awaitable<T> coroutine, std::string name = {}) {
  aio::Task<T> task = aio::spawn(std::move(coroutine), std::move(name));
  task.add_done_callback(internal::log_background_failure);
  internal::keep_background_task(task);
  return task;
}

}  // namespace vilmep
