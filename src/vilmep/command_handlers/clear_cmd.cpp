/*
 * Clears the terminal app's output, and does nothing when the session has no app.
 */
#include "vilmep/command_handlers/clear_cmd.hpp"

#include "vilmep/session/session_store.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

void clear_cmd(const CommandContext& context) {
  if (TerminalAppInterface* app = context.session.tui) app->clear_output();
}

}  // namespace vilmep::command_handlers
