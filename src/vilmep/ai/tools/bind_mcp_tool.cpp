#include "vilmep/ai/tools/bind_mcp_tool.hpp"

#include <utility>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/mcp_bridge/redaction.hpp"
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"

namespace vilmep::ai::tools {

aio::Awaitable<std::string> bind_mcp_tool(RequestContext& context, json::Json server_name,
                                          json::Json tool_name) {
  // Quoted and redacted as the call line is: the names are the model's, and a line feed in
  // one must not start a record of its own.
  logging::get_logger().info("[TOOL] bind_mcp_tool({}, {})",
                             json::py_repr(mcp_bridge::sanitize_invocation_value(server_name)),
                             json::py_repr(mcp_bridge::sanitize_invocation_value(tool_name)));
  const json::Json definition = co_await mcp_bridge::load_selected_mcp_tool(
      context, std::move(server_name), std::move(tool_name));
  co_return json::dumps_line(definition, /*ensure_ascii=*/false);
}

Tool bind_mcp_tool_tool() {
  return Tool{"bind_mcp_tool", AsyncToolFunction([](json::Json arguments, RequestContext& context) {
                check_tool_arguments(arguments, "bind_mcp_tool", {"server_name", "tool_name"});
                json::Json server_name = arguments["server_name"];
                json::Json tool_name = arguments["tool_name"];
                return bind_mcp_tool(context, std::move(server_name), std::move(tool_name));
              })};
}

}  // namespace vilmep::ai::tools
