// /add-funds <amount>: adds money to the prepaid balance, by a payment from the saved payment
// method, or, without one, through a hosted checkout page that saves the card and adds the
// funds in one go.
//
//   background_task(command_handlers::topup_cmd(context, words), "add-funds");   // dispatcher
//
// It takes one word, the amount: more words are refused and nothing is charged. The amount must
// be a finite number of at least MIN_CHARGE dollars; it is cut to whole cents
// on its decimal value (19.99 stays 19.99) before it is sent. Input mistakes are one line and
// leave the input box alone; afterwards the box is disabled behind "Adding funds" and handed
// back however the command ends. The checkout page is opened only when it is https (see
// web_browser.hpp). Loop thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> topup_cmd(CommandContext context, std::vector<std::string> words);

// Charges the saved payment method `amount` dollars, prints the outcome and records the
// analytics event; every failure is reported, none raised (cancellation passes through).
aio::Awaitable<void> take_manual_payment(std::optional<std::string> user_id,
                                         std::optional<std::string> id_token, double amount);

}  // namespace vilmep::command_handlers
