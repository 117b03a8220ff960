/*
 * Accepts only an object, logs it in Python repr form and echoes it back as indented JSON; the
 * registered tool forwards to the same function and does not use the request context.
 */
#include "vilmep/ai/tools/submit_result.hpp"

#include <stdexcept>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

namespace vilmep::ai::tools {

std::string submit_result(const json::Json& arguments) {
  if (!arguments.is_object()) throw std::invalid_argument("submit_result takes named arguments");
  logging::get_logger().info("[TOOL] submit_reult({})", json::py_repr(arguments));
  return json::dumps_pretty(arguments);
}

Tool submit_result_tool() {
  return Tool{"submit_result",
              SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return submit_result(arguments);
              })};
}

}  // namespace vilmep::ai::tools
