/*
 * Builds the set of long-running operations, taking each one from the services record when it is
 * set there and from the real workflow or index code otherwise.
 */
#include "vilmep/command_handlers/command_services.hpp"

#include <utility>

#include "vilmep/command_handlers/services.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/index/codebase_digest.hpp"
#include "vilmep/index/index_bootstrap.hpp"

namespace vilmep::command_handlers {

CommandServices real_command_services() {
  return {
      .goal_pipeline =
          [](goal_pipeline::GoalRequest request) {
            return goal_pipeline::goal_pipeline(std::move(request));
          },
      .index_bootstrap = [] { return index_bootstrap(); },
      .codebase_digest = [] { return codebase_digest(); },
  };
}

CommandServices command_services(const Services& record) {
  // Works on a copy, so the fallbacks are never written into the record and a member set there
  // later is picked up by the next call.
  CommandServices services = record.commands;
  const CommandServices real = real_command_services();
  // An empty std::function tests false, and calling it would throw std::bad_function_call; filling
  // each member separately lets a record replace one operation and keep the other two.
  if (!services.goal_pipeline) services.goal_pipeline = real.goal_pipeline;
  if (!services.index_bootstrap) services.index_bootstrap = real.index_bootstrap;
  if (!services.codebase_digest) services.codebase_digest = real.codebase_digest;
  return services;
}

}  // namespace vilmep::command_handlers
