// /reindex: brings the code-base index up to date: refreshes the project's file list from disk,
// then the file and folder summaries (codebase_digest), and says "\nCodebase index is
// up-to-date." when both ended well.
//
//   background_task(command_handlers::reindex_cmd(context), "reindex");   // from the dispatcher
//
// The whole refresh runs as one task published in the session's `current_reindex_task` before
// the file list is read, so the reset key stops it at any point and a second /reindex is refused
// with a yellow line while it runs. A cancellation ends it quietly, an error with one red line;
// the field is cleared and the input box handed back however it ends. Loop thread.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> reindex_cmd(CommandContext context);

}  // namespace vilmep::command_handlers
