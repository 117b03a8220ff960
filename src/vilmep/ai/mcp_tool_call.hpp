// A model's call of a loaded MCP tool, as the providers hand it to the tool dispatcher.
//
//   std::string out = co_await dispatch_mcp_tool_call("mcp__fs__read", payload, policy, context);
//
// `payload` is the call's decoded arguments, {"rationale", "arguments"}: it is split by
// parse_mcp_tool_call (whose BridgeTypeError and BridgeValueError pass unchanged) and the MCP
// invocation tool is dispatched with {"alias", "arguments", "rationale", "mcp_access_policy"}, so
// repeat detection and the output limit apply as to every tool. Loop thread only.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::ai {

aio::Awaitable<std::string> dispatch_mcp_tool_call(std::string alias, json::Json payload,
                                                   MCPAccessPolicy mcp_access_policy,
                                                   RequestContext& context);

}  // namespace vilmep::ai
