/*
 * Wraps the goal sequencer as an awaitable without a result and clears the shared task field for
 * its owner.
 */
#include "vilmep/command_handlers/goal_iteration.hpp"

#include <utility>

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> run_goals(GoalSequencerServices services, std::shared_ptr<json::Json> goal_set,
                               std::filesystem::path file) {
  co_await goal_sequencer(std::move(services), std::move(goal_set), std::move(file));
}

void release_iteration_task(WorkflowState& workflow, const aio::Task<>& own) {
  // An empty `own` means no runner was started, so the field is left alone.
  if (own.valid() && workflow.current_goals_iteration_task == own)
    workflow.current_goals_iteration_task = aio::Task<>();
}

}  // namespace vilmep::command_handlers
