// The long-running work the command handlers start: the goal workflow, the first-time
// initialisation and the index refresh. The services record (services.hpp) holds the set, and a
// handler reaches it through its CommandContext; tests put in-process stand-ins there.
//
//   services.commands = {.index_bootstrap = fake_bootstrap};
//   ... co_await init_cmd({store, services}) ...   // runs fake_bootstrap
//
// An empty member of the record's set falls back to the real operation. Loop thread.
#pragma once

#include <functional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/index/codebase_digest.hpp"

namespace vilmep {
struct Services;
}  // namespace vilmep

namespace vilmep::command_handlers {

struct CommandServices {
  // Runs one goal or epic; records the outcome in the workflow state's `goal_status`.
  std::function<aio::Awaitable<void>(goal_pipeline::GoalRequest request)> goal_pipeline;
  // The project's first-time initialisation; hands the input back itself.
  std::function<aio::Awaitable<void>()> index_bootstrap;
  // The refresh of the file and folder summaries of the code-base index, with what it left
  // unsummarised.
  std::function<aio::Awaitable<DigestReport>()> codebase_digest;
};

// The real operations.
CommandServices real_command_services();

// The set of `services`, each empty member filled in with the real operation.
CommandServices command_services(const Services& services);

}  // namespace vilmep::command_handlers
