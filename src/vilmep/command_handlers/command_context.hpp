// What a slash-command handler works on, handed to it by the dispatcher (command_dispatch)
// instead of being fetched from the process-wide accessors: the session record (the terminal
// application through `session.tui`, the workflow state, the tasks, the settings) and the
// services record (the goal workflow, the first-time initialisation and the index refresh the
// commands start; see command_services.hpp).
//
//   CommandContext context{get_state(), get_services()};   // the dispatcher
//   co_await init_cmd(context);                             // runs context.services' bootstrap
//
// Both records are owned by the entry point (tests: their SessionFixture) and outlive every
// handler; a background handler takes the context by value. Loop thread.
#pragma once

namespace vilmep {
struct SessionStore;
struct Services;
}  // namespace vilmep

namespace vilmep::command_handlers {

struct CommandContext {
  SessionStore& session;
  Services& services;
};

}  // namespace vilmep::command_handlers
