/*
 * Turns a model's call of a loaded MCP tool into an ordinary dispatch of the MCP invocation tool,
 * with the alias passed as a parameter and the policy as its text value.
 */
#include "vilmep/ai/mcp_tool_call.hpp"

#include <utility>

#include "vilmep/ai/mcp_bridge/invocation.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"

namespace vilmep::ai {

aio::Awaitable<std::string> dispatch_mcp_tool_call(std::string alias, json::Json payload,
                                                   MCPAccessPolicy mcp_access_policy,
                                                   RequestContext& context) {
  // Splitting comes first, so a malformed payload throws before anything is dispatched; the pair
  // holds the arguments, then the rationale.
  std::pair<json::Json, std::string> call = mcp_bridge::parse_mcp_tool_call(payload);
  json::Json parameters = json::Json::object();
  parameters["alias"] = std::move(alias);
  parameters["arguments"] = std::move(call.first);
  parameters["rationale"] = std::move(call.second);
  parameters["mcp_access_policy"] = std::string(enum_value(mcp_access_policy));
  Tool tool = mcp_bridge::mcp_invocation_tool();
  std::string output = co_await tool_dispatcher(std::move(tool), std::move(parameters), context);
  co_return output;
}

}  // namespace vilmep::ai
