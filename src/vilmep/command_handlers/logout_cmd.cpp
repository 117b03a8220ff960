/*
 * Clears the session's authentication state, then the saved login token, and confirms once both
 * calls return.
 */
#include "vilmep/command_handlers/logout_cmd.hpp"

#include "vilmep/account/login.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

void logout_cmd() {
  clear_authentication_state();
  clear_saved_login_token();
  cout("\nLogout successful!", "green");
}

}  // namespace vilmep::command_handlers
