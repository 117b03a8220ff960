// Hands the input box back when a command that took it ends, however it ends (a return, an
// error, a cancellation): the guard calls receive_command from its destructor.
//
//   context.session.tui->disable_input("Adding funds");
//   InputHandBack hand_back;   // from here on the prompt always comes back
#pragma once

#include "base/log/logging.hpp"

#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

class InputHandBack {
 public:
  InputHandBack() = default;
  InputHandBack(const InputHandBack&) = delete;
  InputHandBack& operator=(const InputHandBack&) = delete;
  ~InputHandBack() {
    try {
      receive_command();
    } catch (const std::exception& e) {
      logging::get_logger().error("Unable to hand the input back: {}", e.what());
    }
  }
};

}  // namespace vilmep::command_handlers
