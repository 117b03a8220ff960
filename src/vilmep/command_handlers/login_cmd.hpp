// /login: signs the user in through the browser. Starts the local sign-in page (see
// browser_signin.hpp), prints its address in case no browser opens, and completes the sign-in
// with the tokens the page posts back (see login.hpp).
//
//   background_task(command_handlers::login_cmd(lines), "login");   // from the dispatcher
//
// The input box is disabled behind "Logging you in" and handed back however the command ends.
// Every failure leaves the session signed out with one red line (the saved token stays) and
// records the failed login; no ordinary error escapes. Loop thread.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep::command_handlers {

// `lines`: the command's input lines (not used).
aio::Awaitable<void> login_cmd(std::vector<std::string> lines);

}  // namespace vilmep::command_handlers
