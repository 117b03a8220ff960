// The seam between the accepted plan and the code writer: splitting a large plan into subtasks,
// and the code-writing run that leaves the goal's change records in the goal record.
//
//   co_await run_subtask_planner();   // only for an estimate above SUBTASKS_TRANSITION_TIME
//   co_await run_code_writer();       // whole plan, or subtask by subtask; fills issue.deltas
//
// Before every agent pass a checkpoint of the files the pass is expected to touch is taken (in
// a worker thread). When a subtask sequence fails, the current checkpoint is reverted and one
// whole-plan pass runs at thinking level MORE; the records of the subtasks that finished before
// the failure are kept with the fallback's (their edits stay in the project), merged per file.
// Loop thread only; the goal record is looked up afresh after every await.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

// A plan whose estimate is greater than this many hours is written as subtasks.
inline constexpr std::int64_t SUBTASKS_TRANSITION_TIME = 16;

// Asks the subtask planner for the subtasks of a plan estimated above SUBTASKS_TRANSITION_TIME
// hours and stores them as the goal record's task_sequence. A failed planner is only logged
// ("subtask_planner failed"); the goal then goes on as one whole-plan run.
aio::Awaitable<void> run_subtask_planner();

// Writes the code (see above) and stores the change records as the goal record's deltas.
aio::Awaitable<void> run_code_writer();

}  // namespace vilmep::goal_pipeline
