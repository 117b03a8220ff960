/*
 * Forwards the request to the session's terminal application and does nothing when the session has
 * none.
 */
#include "vilmep/command_handlers/quit_cmd.hpp"

#include "vilmep/session/session_store.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

void quit_cmd(const CommandContext& context) {
  if (TerminalAppInterface* app = context.session.tui) app->exit();
}

}  // namespace vilmep::command_handlers
