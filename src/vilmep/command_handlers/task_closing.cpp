/*
 * Decides at scope exit who owns the session's task field and the input box. It compares the field
 * with the run's own task, and the reset counter with its value at construction. Both tasks are
 * held by reference and must outlive the object.
 */
#include "vilmep/command_handlers/task_closing.hpp"

#include <exception>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::command_handlers {

bool taken_over(const aio::Task<>& field, const aio::Task<>& own) {
  return field.valid() && !(field == own);
}

TaskClosing::TaskClosing(aio::Task<>& field, const aio::Task<>& own,
                         std::function<bool()> hand_back)
    : field_(field),
      own_(own),
      hand_back_(std::move(hand_back)),
      resets_at_start_(get_state().tasks.resets) {}

TaskClosing::~TaskClosing() {
  if (taken_over(field_, own_)) return;
  field_ = aio::Task<>();
  // An exception leaving a destructor would end the program, so a failed hand-back is logged
  // instead.
  try {
    if (get_state().tasks.resets != resets_at_start_) return;
    if (!hand_back_ || hand_back_()) receive_command();
  } catch (const std::exception& e) {
    logging::get_logger().error("Unable to hand the input back: {}", e.what());
  }
}

}  // namespace vilmep::command_handlers
