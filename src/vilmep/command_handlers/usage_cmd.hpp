// /usage: the session's tokens and cost, the developer time and cost the assistant estimates it
// saved, and the current prepaid balance (green above $5, yellow above $2, else red).
//
//   background_task(command_handlers::usage_cmd(context), "usage");   // from the dispatcher
//
// The input box is disabled behind "Getting usage data" while the balance is read and handed
// back however the command ends; an error of a call it makes still reaches the caller. Loop
// thread.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> usage_cmd(CommandContext context);

}  // namespace vilmep::command_handlers
