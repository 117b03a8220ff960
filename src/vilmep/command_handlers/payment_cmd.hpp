// /payment-details: asks the backend for the hosted Stripe page on which the user saves or
// changes the account's payment method, opens it in the browser and prints it as a link with
// two notes.
//
//   background_task(command_handlers::payment_cmd(context), "payment-details");   // dispatcher
//
// The input box is disabled behind "Opening Stripe page" and handed back however the command
// ends. Every failure prints the same red line; the analytics event tells them apart. A page
// address that is not https is refused (web_browser.hpp). Loop thread.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> payment_cmd(CommandContext context);

}  // namespace vilmep::command_handlers
