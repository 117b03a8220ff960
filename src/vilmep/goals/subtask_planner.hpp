// The subtasks of the accepted plan of a large goal, in the order they must be carried out,
// planned by a model at thinking level MORE whatever the goal's own level.
//
//   json::Json tasks = co_await subtask_planner();   // [{"task_id": "ST-1", ...}, ...]
//
// The model sees the goal, the accepted plan ("No proposal available" when there is none), the
// test command, the AGENTS.md advice, the folder tree and the manifest of the picked files, and
// may look around with the read-only planning tools and MCP servers. Answers the `tasks` list of
// the validated `TaskSequence` answer unchanged (an empty list when it has none); throws
// ai::NoAnswerError when the tool-call limit left no answer, and whatever the folder tree, the
// manifest or the model request throw. Writes nothing.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

aio::Awaitable<json::Json> subtask_planner();

aio::Awaitable<std::string> build_subtask_prompt();

}  // namespace vilmep
