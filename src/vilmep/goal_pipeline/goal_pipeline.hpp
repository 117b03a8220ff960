// The goal workflow driver: carries one goal, or one epic, from the text the user typed to the
// end of the run, calling the workflow's runners in their fixed order.
//
//   co_await goal_pipeline("Add retries #full-auto");           // a goal, text to commit
//   co_await goal_pipeline(text, false, true);                   // an epic, to its goals file
//   co_await goal_pipeline(goal_text, false, false, epic_text);  // one goal of an epic
//   if (get_workflow_state().goal_status == "success") ...
//
// Before any paid work the run needs a signed-in user and a balance that allows it (otherwise a
// red line and no outcome). A goal runs: preparation, file selection, clarification (unless
// skipped), plan review, subtasks and code writing, the change report, the context file, tests,
// lint, build and commit, then the completion line and the developer time saved. An epic stops
// after its goals are accepted and saved.
//
// The outcome is the workflow state's goal_status: "success", "cancelled" (the cancellation then
// reaches the caller) or "failure" (any other error, or tests the goal leaves failing after its
// lint, build and commit steps: logged, the red line "\nFailed to complete goal." or "...epic."
// followed by the cause, a normal return). What the user allowed for the goal is cleared before
// and after the run, and the input box is handed back at the end unless the /epic command owns
// it (epic_input_restoration_owned). Loop thread.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/app/terminal_app_interface.hpp"

namespace vilmep::goal_pipeline {

aio::Awaitable<void> goal_pipeline(std::string user_input, bool continue_previous = false,
                                   bool epic = false,
                                   std::optional<std::string> epic_text = std::nullopt);

// Hands the input box back to the user (command mode) unless epic_input_restoration_owned says
// that the /epic command does it itself.
void _restore_goal_pipeline_input();

// The time-saved report of a goal of `dev_time` hours at `rate` dollars an hour, as printed:
// "\nPS: You saved ~1h 0m of developer time, saving you ~" (white), "$63" (green) and
// " [$62.50/h]". The cost is rounded to whole dollars, ties to even, with comma groups; a whole
// rate is shown without decimals, any other with two.
StyledText time_saved_line(double dev_time, double rate);

// Makes goal_pipeline the goal workflow that the goal sequencer runs goals through and that the
// chat's goal-launch tool starts (with chat_session to resume the chat afterwards).
void install_goal_workflow_services();

}  // namespace vilmep::goal_pipeline
