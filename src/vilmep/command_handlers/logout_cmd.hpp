// /logout: signs the session out and forgets the saved refresh token, then prints
// "\nLogout successful!" in green, whether or not anyone was signed in. The settings file is
// written only when it held a token; its `auto` entry stays. Loop thread.
#pragma once

namespace vilmep::command_handlers {

void logout_cmd();

}  // namespace vilmep::command_handlers
