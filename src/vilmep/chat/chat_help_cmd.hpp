// /help in chat mode: the list of chat commands, the keys that submit and end a chat, and the
// tip that changes are made by launching a goal. The chat loop prints the same list when a new
// chat starts.
//
//   chat_help_cmd();   // eight output entries, rows 2 to 6 in green and white
//
// Loop thread; a failing print passes to the caller.
#pragma once

namespace vilmep::chat {

void chat_help_cmd();

}  // namespace vilmep::chat
