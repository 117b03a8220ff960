#include "vilmep/command_handlers/clear_cmd.hpp"

#include "vilmep/state.hpp"
#include "vilmep/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

void clear_cmd() {
  if (TerminalAppInterface* app = get_state().tui) app->clear_output();
}

}  // namespace vilmep::command_handlers
