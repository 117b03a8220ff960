/*
 * Builds the record of operations, attaches it to a session store and finds it again through the
 * registered session. The store keeps only a pointer, so the record must outlive its use there.
 */
#include "vilmep/command_handlers/services.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/index/fetch_file_digests.hpp"
#include "vilmep/index/list_folder.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

Services real_services() {
  Services services;
  services.goal_sequencer = goal_pipeline::sequencer_services();
  services.goal_launch = goal_pipeline::goal_launch_services();
  services.commands = command_handlers::real_command_services();
  return services;
}

Services& get_services() {
  Services* services = get_state().services;
  if (services == nullptr) throw std::runtime_error("Session services have not been set.");
  return *services;
}

void connect_services(SessionStore& store, Services& services) {
  store.services = &services;
  // The lambda looks the record up on each call instead of capturing it, so no session has to be
  // registered yet at this point.
  ai::tools::register_tools({list_folder_tool(), fetch_file_digests_tool(),
                             start_goal_tool([] { return get_services().goal_launch; })});
}

}  // namespace vilmep
