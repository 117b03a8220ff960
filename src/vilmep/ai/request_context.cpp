/*
 * Starts contexts for new and nested requests, and swaps the loaded MCP tools out and back through
 * a single-use token.
 */
#include "vilmep/ai/request_context.hpp"

#include <stdexcept>

namespace vilmep::ai {

RequestContext RequestContext::for_request(
    std::optional<std::set<std::string>> goal_delete_authorization) {
  RequestContext context;
  context.goal_delete_authorization = std::move(goal_delete_authorization);
  return context;
}

RequestContext RequestContext::nested_request() const {
  return for_request(goal_delete_authorization);
}

McpToolScope RequestContext::begin_mcp_scope() {
  McpToolScope token(std::move(loaded_mcp_bridge));
  // Assigned explicitly because a moved-from optional still holds a value, so the old state would
  // not read as absent.
  loaded_mcp_bridge = json::Json::object();
  return token;
}

void RequestContext::end_mcp_scope(McpToolScope token) {
  if (token.used_) throw std::logic_error("MCP tool scope token was already used");
  token.used_ = true;
  loaded_mcp_bridge = std::move(token.previous_);
}

}  // namespace vilmep::ai
