// /end, /quit and /exit in chat mode: leave the chat for command mode.
//
//   chat_end_cmd();   // from the chat command dispatcher, or when a chat is cancelled
//
// Only while the input mode is CHAT: the mode becomes COMMAND, the chat's thinking level
// DEFAULT, "\nChat session ended." is printed in yellow and the input box is handed back. In
// any other mode it does nothing. The conversation stays in the chat state. Loop thread.
#pragma once

namespace vilmep::chat {

void chat_end_cmd();

}  // namespace vilmep::chat
