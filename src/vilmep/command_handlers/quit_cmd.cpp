#include "vilmep/command_handlers/quit_cmd.hpp"

#include "vilmep/state.hpp"
#include "vilmep/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

void quit_cmd() {
  if (TerminalAppInterface* app = get_state().tui) app->exit();
}

}  // namespace vilmep::command_handlers
