// The steps of the goal workflow (goal_pipeline.hpp, code_writing.hpp): the subtask run of the
// code writer and the input hand-back at a goal's end. Included only by the goal workflow's
// sources and their tests.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

// Prints the green heading and one "  ─ " line per subtask with a description; answers how many
// it listed.
int _list_tasks(const std::vector<SubTask>& task_sequence);

// The plan's modify_files followed by its remove_files, as the plan holds them (empty without a
// plan): what the model is asked to change, never a record of what the goal changed.
std::vector<std::string> _get_goal_checkpoint_files(const Issue& issue);

// Runs the subtasks in order, each after a new checkpoint (code_writing.cpp), and
// prints "<short_desc>: COMPLETED" after each. Every finished pass's records are appended to
// `*finished` as soon as it returns (so that they survive a later failure); answers them merged
// per file. The first error ends the run and propagates.
aio::Awaitable<std::vector<FileDelta>> _execute_subtasks(std::vector<SubTask> task_sequence,
                                                         std::vector<FileDelta>* finished);

// Hands the input box back to the user (command mode) unless epic_input_restoration_owned says
// that the /epic command does it itself.
void _restore_goal_pipeline_input();

}  // namespace vilmep::goal_pipeline
