// The operations a session reaches through one record instead of fixed calls: the model
// providers, the goal workflow as the goal sequencer, the chat's goal launch and the commands
// start it, the first-time initialisation, the index refresh and the web browser. The entry
// point owns the record and hands it to the session; tests build one with their stand-ins.
//
//   Services services = real_services();
//   SessionStore store;
//   store.services = &services;
//   init_state(store);
//   ... get_services().providers.openai(...) ...
//
// Empty members: the command operations and the URL opener fall back to the real ones; an empty
// goal workflow of the goal sequencer or the goal launch fails the run that needs it. Loop thread.
#pragma once

#include "vilmep/account/web_browser.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/start_goal.hpp"
#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/goals/goal_sequencer.hpp"

namespace vilmep {

struct Services {
  ai::Providers providers;
  GoalSequencerServices goal_sequencer;
  ai::tools::GoalLaunchServices goal_launch;
  command_handlers::CommandServices commands;
  UrlOpener url_opener;  // empty: the user's browser
};

// The real operations, every member filled in but the URL opener (empty means the real one).
Services real_services();

// The record of the registered session; fails with std::runtime_error when the session has none.
Services& get_services();

}  // namespace vilmep
