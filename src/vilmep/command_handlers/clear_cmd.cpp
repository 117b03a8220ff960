#include "vilmep/command_handlers/clear_cmd.hpp"

#include "vilmep/app/terminal_app_interface.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::command_handlers {

void clear_cmd() {
  if (TerminalAppInterface* app = get_state().tui) app->clear_output();
}

}  // namespace vilmep::command_handlers
