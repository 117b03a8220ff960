// /init: runs the project's first-time initialisation (index_bootstrap, which reports its own
// progress and outcome) as the session's `current_init_task`, replacing one that still runs.
//
//   background_task(command_handlers::init_cmd(context), "init");   // from the dispatcher
//
// A cancellation (the reset key cancels `current_init_task`) ends it quietly; an error that
// escapes the initialisation is shown in one red line. When it ends it clears the task field and
// hands the input box back, unless a later /init has replaced its initialisation meanwhile: the
// newer run owns the field and the input box then. Loop thread.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> init_cmd(CommandContext context);

}  // namespace vilmep::command_handlers
