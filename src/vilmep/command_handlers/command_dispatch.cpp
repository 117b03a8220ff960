#include "vilmep/command_handlers/command_dispatch.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/account/update_probe.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

bool dispatch_command(std::string_view command, DispatchArgs args) {
  if (!is_valid_command(command)) {
    cout("\nCommand not recognised. Type '/help' for a list of commands.", "red");
    return false;
  }
  SessionStore& state = get_state();
  if (is_login_required(command)) {
    if (state.is_eol) {
      cout("\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red");
      return true;
    }
    if (!is_logged_in()) {
      cout("\nYou must be logged in before you can run the " + std::string(command) +
               " command. Log in using /login",
           "red");
      return true;
    }
  }
  track_command(command, state.auth.user_id);
  const CommandHandler* row = find_command_handler(command);
  HandlerInput input = handler_input(row->arg, args.lines, args.params);
  const command_handlers::CommandContext context{state, get_services()};
  if (row->direct != nullptr) {
    row->direct(context, input);
  } else {
    background_task(row->background(context, std::move(input)), std::string(command));
  }
  return true;
}

}  // namespace vilmep
