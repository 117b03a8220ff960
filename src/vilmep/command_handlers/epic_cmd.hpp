// /epic: asks for an epic, lets the goal workflow break it into a goals file, offers to work
// through those goals and, when the user agrees (or the epic says #full-auto), runs the goal
// sequencer over the file as the workflow state's `current_goals_iteration_task`.
//
//   background_task(command_handlers::epic_cmd(context, params), "epic");   // from the dispatcher
//
// The command owns the hand-back for its whole run: it sets `epic_input_restoration_owned`
// before the goal command starts, and hands the input back itself, once, when it ends. The
// previous run's outcome (`goal_status`, `epic`) is cleared first, so an empty or cancelled epic
// never offers an older goals file. A cancellation ends it quietly, an error with one red line.
// Loop thread.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> epic_cmd(CommandContext context, std::vector<std::string> params);

}  // namespace vilmep::command_handlers
