// /chat [continue]: leaves command mode for chat mode, first running the project's one-off
// initialisation when it has not happened yet.
//
//   background_task(command_handlers::chat_cmd({"continue"}), "chat");   // from the dispatcher
//
// "continue" (any letter case) carries on with the conversation in the chat state. Any other
// word, or more than one, prints a red usage line and starts nothing. A failing initialisation
// is logged and reported, and the chat then runs without the index. Cancellation passes; errors
// of the chat itself are the chat's. Loop thread.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> chat_cmd(std::vector<std::string> command_parts);

}  // namespace vilmep::command_handlers
