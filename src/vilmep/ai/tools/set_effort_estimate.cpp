#include "vilmep/ai/tools/set_effort_estimate.hpp"

#include <cmath>

#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai::tools {

std::optional<double> parse_dev_time(const json::Json& value) {
  std::optional<double> estimate;
  if (value.is_boolean()) {
    estimate = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    estimate = value.get<double>();
  } else if (value.is_string()) {
    estimate = text::parse_float(value.get_ref<const std::string&>());
  }
  if (estimate && std::isnan(*estimate)) return std::nullopt;
  return estimate;
}

bool should_enable_boost(double estimate) {
  if (estimate <= DEV_TIME_THINKING_TRANSITION) return false;
  return get_workflow_state().issue->thinking == ThinkingLevel::DEFAULT;
}

std::string set_effort_estimate(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "set_effort_estimate", {}, {"dev_time"});
  logging::get_logger().info("[TOOL] set_effort_estimate({})",
                             file_edit::plain_text(arguments, "dev_time"));
  const std::optional<double> estimate = parse_dev_time(arguments.value("dev_time", json::Json()));
  if (!estimate) return std::string(USAGE_ERROR);
  if (should_enable_boost(*estimate)) get_workflow_state().issue->thinking_boost.set(true);
  return "Received updated developer time estimate";
}

Tool set_effort_estimate_tool() {
  return Tool{"set_effort_estimate",
              SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return set_effort_estimate(arguments);
              })};
}

}  // namespace vilmep::ai::tools
