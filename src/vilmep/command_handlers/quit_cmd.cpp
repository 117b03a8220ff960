#include "vilmep/command_handlers/quit_cmd.hpp"

#include "vilmep/app/terminal_app_interface.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::command_handlers {

void quit_cmd() {
  if (TerminalAppInterface* app = get_state().tui) app->exit();
}

}  // namespace vilmep::command_handlers
