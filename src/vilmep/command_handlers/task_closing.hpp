// The closing step of a command that publishes its work in a task field of the session
// (`current_init_task`, `current_reindex_task`, `current_goal_task`, the pending /login): when
// the command ends, however it ends, the field is cleared and the input box handed back, unless
// a later run of the same command has taken the field over (the newer run then owns both) or a
// reset has begun since the run started (the reset hands the box back itself).
//
//   aio::Task<> own;                                   // set once the work task is started
//   TaskClosing closing(context.session.tasks.current_init_task, own);
//   own = background_task(work(), "init");
//
// Loop thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/aio/task.hpp"

namespace vilmep::command_handlers {

// Whether `field` no longer belongs to the run whose task is `own` (invalid while that run has
// started none): it holds another task.
bool taken_over(const aio::Task<>& field, const aio::Task<>& own);

class TaskClosing {
 public:
  // `hand_back` (when set) decides at the end whether receive_command is called for a run that
  // kept its field.
  TaskClosing(aio::Task<>& field, const aio::Task<>& own, std::function<bool()> hand_back = {});
  TaskClosing(const TaskClosing&) = delete;
  TaskClosing& operator=(const TaskClosing&) = delete;
  ~TaskClosing();

 private:
  aio::Task<>& field_;
  const aio::Task<>& own_;
  std::function<bool()> hand_back_;
  std::uint64_t resets_at_start_;
};

}  // namespace vilmep::command_handlers
