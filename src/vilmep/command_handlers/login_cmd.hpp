// /login: signs the user in through the browser. Starts the local sign-in page (see
// browser_signin.hpp), prints its address in case no browser opens, and completes the sign-in
// with the tokens the page posts back (see login.hpp).
//
//   background_task(command_handlers::login_cmd(context, lines), "login");   // from the dispatcher
//
// The sign-in runs as the session's `tasks.pending_login_task`, which the reset key cancels and a
// newer /login replaces. The input box is disabled behind "Logging you in" and handed back however
// the command ends (unless a newer /login took over). A failure prints one red line and records the
// failed login; a failed or abandoned sign-in leaves the session's sign-in, if any, and the
// saved token as they were. No ordinary error escapes. Loop thread.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

// `lines`: the command's input lines (not used).
aio::Awaitable<void> login_cmd(CommandContext context, std::vector<std::string> lines);

}  // namespace vilmep::command_handlers
