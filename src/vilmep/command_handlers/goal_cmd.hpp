// /goal [continue]: asks for the goal text in the input box and runs the goal workflow on it as
// the workflow state's `current_goal_task`, replacing a goal that still runs. The epic command
// runs it in epic mode (the prompt speaks of an "epic" and the workflow breaks it into goals).
//
//   background_task(command_handlers::goal_cmd(context, params), "goal");   // from the dispatcher
//   co_await goal_cmd(context, {}, WorkflowMode::EPIC);                     // from /epic
//
// A word other than "continue", or more than one word, gets one red usage line and nothing
// else. A blank text gets a yellow line; a cancellation (the reset key) ends it quietly; an error
// that escapes the workflow gets one red line. At its end it clears `current_goal_task` and hands
// the input back unless `epic_input_restoration_owned` is set, or a later /goal has started
// meanwhile: the newer run then owns the field and the input box. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> goal_cmd(CommandContext context, std::vector<std::string> params,
                              WorkflowMode mode = WorkflowMode::GOAL);

// True for the one word "continue" (any letter case), false for no words; none after printing
// the red usage line for anything else.
std::optional<bool> get_continue_flag(const std::vector<std::string>& params,
                                      const std::string& label);

}  // namespace vilmep::command_handlers
