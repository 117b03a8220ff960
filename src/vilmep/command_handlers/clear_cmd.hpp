// /clear: empties the output log of the terminal application. Prints nothing and leaves the
// input box as it is. Errors of the application reach the caller. Loop thread.
#pragma once

namespace vilmep::command_handlers {

void clear_cmd();

}  // namespace vilmep::command_handlers
