// The goal workflow driver: carries one goal, or one epic, from the text the user typed to the
// end of the run, calling the workflow's runners in their fixed order.
//
//   co_await goal_pipeline("Add retries #full-auto");             // a goal, text to commit
//   GoalRequest epic{.user_input = text, .mode = WorkflowMode::EPIC};
//   co_await goal_pipeline(std::move(epic));                       // an epic, to its goals file
//   GoalRequest step{.user_input = goal_text, .epic_text = epic_text};
//   co_await goal_pipeline(std::move(step));                       // one goal of an epic
//   if (get_workflow_state().goal_status == GoalStatus::SUCCESS) ...
//
// A goal or epic with no visible text besides its directives, or too long for the models, is
// refused first (goal_text_refusal): FAILURE with that cause, no model call. Before any paid work
// the run needs a signed-in user and a balance that allows it (otherwise a red line and no
// outcome). A goal runs: preparation, file selection, clarification (unless
// skipped), plan review, subtasks and code writing, the change report, the context file, tests,
// lint, build and commit, then the completion line and the developer time saved. An epic stops
// after its goals are accepted and saved.
//
// The outcome is the workflow state's goal_status: SUCCESS, CANCELLED (the cancellation then
// reaches the caller) or FAILURE (any other error; change records from the model while no tool
// wrote a file and none differs; or tests the goal leaves failing after its lint and build steps,
// and then nothing is committed: logged, the red line "\nFailed to complete goal." or "...epic."
// followed by the cause, a normal return; the cause is kept in the workflow state's
// goal_failure_cause). A goal that fails or is cancelled after its preparation then lists the
// files it leaves changed and how to restore them (kept as text in goal_left_changed). Whatever
// the outcome, what the goal's commands changed of the home's caches is undone at its end
// (confinement/goal_caches.hpp). What the user allowed for the goal is cleared before and after
// the run, and the input box is handed back at the end unless the /epic command owns it
// (epic_input_restoration_owned). Loop thread.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/start_goal.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::goal_pipeline {

// One run of the workflow.
struct GoalRequest {
  // The text the user typed, directives included.
  std::string user_input;
  // GOAL runs the goal to its commit; EPIC breaks the text into goals saved to a goals file.
  WorkflowMode mode = WorkflowMode::GOAL;
  // Build on the summary of the previous goal.
  bool continue_previous = false;
  // The epic a goal belongs to, given to the goal's steps as context.
  std::optional<std::string> epic_text;
};

aio::Awaitable<void> goal_pipeline(GoalRequest request);

// A goal (not an epic) from `user_input` alone.
aio::Awaitable<void> goal_pipeline(std::string user_input);

// The goal workflow as the goal sequencer runs it (each goal with its epic's text).
GoalSequencerServices sequencer_services();

// The goal workflow and chat mode as the chat's start_goal tool hands over to them.
GoalLaunchServices goal_launch_services();

// The time-saved report of a goal of `dev_time` hours at `rate` dollars an hour, as printed:
// "\nPS: You saved ~1h 0m of developer time, saving you ~" (white), "$63" (green) and
// " [$62.50/h]". The cost is rounded to whole dollars, ties to even, with comma groups; a whole
// rate is shown without decimals, any other with two.
StyledText time_saved_line(double dev_time, double rate);

}  // namespace vilmep::goal_pipeline
