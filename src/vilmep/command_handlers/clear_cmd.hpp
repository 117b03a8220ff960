// /clear: empties the output log of the terminal application. Prints nothing and leaves the
// input box as it is. Errors of the application reach the caller. Loop thread.
#pragma once

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void clear_cmd(const CommandContext& context);

}  // namespace vilmep::command_handlers
