#include "vilmep/command_handlers/command_services.hpp"

#include <utility>

#include "vilmep/codebase_digest.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/index_bootstrap.hpp"

namespace vilmep::command_handlers {

namespace {

CommandServices real_services() {
  return {
      .goal_pipeline =
          [](goal_pipeline::GoalRequest request) {
            return goal_pipeline::goal_pipeline(std::move(request));
          },
      .index_bootstrap = [] { return index_bootstrap(); },
      .codebase_digest = [] { return codebase_digest(); },
  };
}

CommandServices& services_in_force() {
  static CommandServices services = real_services();
  return services;
}

}  // namespace

CommandServices install_command_services(CommandServices services) {
  const CommandServices real = real_services();
  if (!services.goal_pipeline) services.goal_pipeline = real.goal_pipeline;
  if (!services.index_bootstrap) services.index_bootstrap = real.index_bootstrap;
  if (!services.codebase_digest) services.codebase_digest = real.codebase_digest;
  return std::exchange(services_in_force(), std::move(services));
}

const CommandServices& command_services() {
  return services_in_force();
}

}  // namespace vilmep::command_handlers
