// What /epic and /load-goals share to work through a goals file: the goal sequencer as a task
// of the workflow state's `current_goals_iteration_task` kind, and the rule that a command
// clears that field only while it still holds the command's own runner.
//
//   aio::Task<> own = background_task(run_goals(services, goal_set, file), "goals");
//   workflow.current_goals_iteration_task = own;
//   ...
//   release_iteration_task(workflow, own);   // in the closing step
//
// Loop thread.
#pragma once

#include <filesystem>
#include <memory>

#include "base/aio/awaitable.hpp"
#include "base/aio/task.hpp"
#include "base/json/json.hpp"

#include "vilmep/goals/goal_sequencer.hpp"

namespace vilmep {
struct WorkflowState;
}  // namespace vilmep

namespace vilmep::command_handlers {

// Runs goal_sequencer with `services` over `goal_set`, ticking goals off in `file`; its status is
// not used.
aio::Awaitable<void> run_goals(GoalSequencerServices services, std::shared_ptr<json::Json> goal_set,
                               std::filesystem::path file);

// Empties `current_goals_iteration_task` when it holds `own` (the same task, not an equal one).
void release_iteration_task(WorkflowState& workflow, const aio::Task<>& own);

}  // namespace vilmep::command_handlers
