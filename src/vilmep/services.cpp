#include "vilmep/services.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "vilmep/ai/providers.hpp"
#include "vilmep/chat/chat_session.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

Services real_services() {
  using goal_pipeline::GoalRequest;
  Services services;
  services.providers = {ai::call_openai_llm, ai::call_generic_llm, ai::call_gemini_llm};
  services.goal_sequencer.goal_pipeline = [](std::string user_input,
                                             std::optional<std::string> epic_text) {
    GoalRequest request{.user_input = std::move(user_input), .epic_text = std::move(epic_text)};
    return goal_pipeline::goal_pipeline(std::move(request));
  };
  services.goal_launch.goal_pipeline = [](std::string user_input) {
    return goal_pipeline::goal_pipeline(std::move(user_input));
  };
  services.goal_launch.chat_session = [](bool should_continue) {
    return chat_session(should_continue);
  };
  services.commands = command_handlers::real_command_services();
  return services;
}

Services& get_services() {
  Services* services = get_state().services;
  if (services == nullptr) throw std::runtime_error("Session services have not been set.");
  return *services;
}

}  // namespace vilmep
