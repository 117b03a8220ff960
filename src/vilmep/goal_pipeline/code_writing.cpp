#include "vilmep/goal_pipeline/code_writing.hpp"

#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/goal_pipeline/change_report.hpp"
#include "vilmep/goal_pipeline/internal/pipeline_steps.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/subtask_planner.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/code_writer.hpp"

namespace vilmep::goal_pipeline {
namespace {

logging::Logger& code_writing_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

// Starts a new checkpoint in a worker thread. It holds no file yet: each file is copied just
// before the goal's first write to it (a tool's, or an applied report of its command's), so the
// copy holds what the file held then, whoever changed it since the plan named it; a file of the
// plan the goal never writes is no part of it.
aio::Awaitable<void> start_checkpoint() {
  auto take = [] { create_new_checkpoint(); };
  co_await aio::to_thread(take);
}

// One checkpoint, then one code-writer pass over the whole plan.
aio::Awaitable<void> write_whole_plan() {
  co_await start_checkpoint();
  std::vector<FileDelta> deltas = co_await code_writer();
  get_issue().deltas = std::move(deltas);
}

std::vector<std::string> concat(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

aio::Awaitable<void> run_subtask_planner() {
  const Issue& issue = get_issue();
  if (!issue.proposal || !issue.dev_time) co_return;
  if (*issue.dev_time <= SUBTASKS_TRANSITION_TIME) co_return;
  try {
    get_state().tui->disable_input("Generating subtasks");
    const json::Json tasks = co_await subtask_planner();
    get_issue().task_sequence = tasks.get<std::vector<SubTask>>();
  } catch (...) {
    aio::rethrow_if_cancelled();
    code_writing_log().exception("subtask_planner failed");
  }
}

int _list_tasks(const std::vector<SubTask>& task_sequence) {
  cout("\nVilmep will now work through the following subtasks:", "green");
  int listed = 0;
  for (const SubTask& task : task_sequence) {
    if (task.short_desc.empty()) continue;
    cout("  \u2500 " + task.short_desc);
    ++listed;
  }
  return listed;
}

std::vector<std::string> _get_goal_checkpoint_files(const Issue& issue) {
  if (!issue.proposal) return {};
  return concat(issue.proposal->modify_files, issue.proposal->remove_files);
}

aio::Awaitable<std::vector<FileDelta>> _execute_subtasks(std::vector<SubTask> task_sequence,
                                                         std::vector<FileDelta>* finished) {
  cout("\n");
  for (const SubTask& task : task_sequence) {
    co_await start_checkpoint();
    std::vector<FileDelta> deltas = co_await code_writer(task);
    finished->insert(finished->end(), deltas.begin(), deltas.end());
    const std::string label = task.short_desc.empty() ? "None" : task.short_desc;
    cout(StyledText{{label + ": ", "white"}, {"COMPLETED", "green"}});
  }
  co_return goal_pipeline::collate_deltas(*finished);
}

namespace {

// The code writing proper: the whole plan at once, or its subtasks with the whole plan as the
// fallback.
aio::Awaitable<void> code_writing_pass() {
  get_state().tui->disable_input("Writing code");
  const std::optional<std::vector<SubTask>> tasks = get_issue().task_sequence;
  if (!tasks || tasks->empty() || _list_tasks(*tasks) < 2) {
    co_await write_whole_plan();
    co_return;
  }
  std::vector<FileDelta> finished;
  try {
    std::vector<FileDelta> deltas = co_await _execute_subtasks(*tasks, &finished);
    get_issue().deltas = std::move(deltas);
    co_return;
  } catch (...) {
    aio::rethrow_if_cancelled();
    code_writing_log().exception("Error running subtasks");
  }
  co_await revert_to_checkpoint();
  std::vector<FileDelta> fallback = co_await code_writer(std::nullopt, ThinkingLevel::MORE);
  finished.insert(finished.end(), fallback.begin(), fallback.end());
  get_issue().deltas = goal_pipeline::collate_deltas(finished);
}

}  // namespace

// The code writer's shell may run the project's code (its tests, a build).
aio::Awaitable<void> run_code_writer() {
  aio::Awaitable<void> step = code_writing_pass();
  co_await keeping_settings(std::move(step));
}

}  // namespace vilmep::goal_pipeline
