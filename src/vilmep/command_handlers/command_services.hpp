// The long-running work the command handlers start: the goal workflow, the first-time
// initialisation and the index refresh. The real operations are in force by default; tests
// install in-process stand-ins.
//
//   CommandServices previous = install_command_services({.index_bootstrap = fake_bootstrap});
//   ... run init_cmd() ...
//   install_command_services(previous);
//
// An empty member of an installed set falls back to the real operation. Loop thread.
#pragma once

#include <functional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/goal_pipeline/goal_pipeline.hpp"

namespace vilmep::command_handlers {

struct CommandServices {
  // Runs one goal or epic; records the outcome in the workflow state's `goal_status`.
  std::function<aio::Awaitable<void>(goal_pipeline::GoalRequest request)> goal_pipeline;
  // The project's first-time initialisation; hands the input back itself.
  std::function<aio::Awaitable<void>()> index_bootstrap;
  // The refresh of the file and folder summaries of the code-base index.
  std::function<aio::Awaitable<void>()> codebase_digest;
};

// Installs `services` for every later command and answers the set in force before.
CommandServices install_command_services(CommandServices services);

// The set in force, each member filled in.
const CommandServices& command_services();

}  // namespace vilmep::command_handlers
