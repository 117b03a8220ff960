// The operations of the commands and the goal workflow that a session reaches through one record
// instead of fixed calls: the goal workflow as the goal sequencer and the chat's goal launch run
// it, and the long-running work the commands start. The entry point owns the record and connects
// it to the session; tests build one with their stand-ins. The operations the lower areas let
// tests replace (the model providers, the browser) are fields of the session record itself.
//
//   Services services = real_services();
//   SessionStore store;
//   connect_services(store, services);
//   init_state(store);
//   ... get_services().commands.goal_pipeline(...) ...
//
// Empty members: the command operations fall back to the real ones; an empty goal workflow of the
// goal sequencer or the goal launch fails the run that needs it. Loop thread.
#pragma once

#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/start_goal.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

struct Services {
  GoalSequencerServices goal_sequencer;
  GoalLaunchServices goal_launch;
  command_handlers::CommandServices commands;
};

// The real operations, every member filled in.
Services real_services();

// The record of the registered session; fails with std::runtime_error when the session has none.
Services& get_services();

// Hands `services` to `store` and registers the agent tools of the areas above the model layer
// (the index's list_folder and fetch_file_digests, the goals' start_goal, which reads the goal
// launch of the registered session's services when it runs). Before the event loop starts.
void connect_services(SessionStore& store, Services& services);

}  // namespace vilmep
