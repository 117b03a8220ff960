// /quit and /exit: asks the terminal application to end; its own shutdown stops the running
// work. Cancels, saves and prints nothing. Errors of the application reach the caller. Loop
// thread.
#pragma once

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void quit_cmd(const CommandContext& context);

}  // namespace vilmep::command_handlers
