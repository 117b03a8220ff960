// The `bind_mcp_tool` agent tool: loads one MCP tool, named by its exact server and tool names,
// into the running model request so that the model may call it next, and answers the tool's
// complete definition. It never invokes the tool.
//
//   co_await bind_mcp_tool(context, "fs", "read")
//     == R"({"name": "mcp__WyJmcyIsInJlYWQiXQ", ..., "inputSchema": {...}})"
//
// The answer is the loader's definition as one line of JSON, text beyond ASCII unescaped. Every
// check and every failure belongs to the bridge's loader, whose errors pass through unchanged
// (the scope is then as it was). Loop thread; `context` must outlive the call.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

aio::Awaitable<std::string> bind_mcp_tool(RequestContext& context, json::Json server_name,
                                          json::Json tool_name);

// The registry entry: an asynchronous tool named "bind_mcp_tool".
Tool bind_mcp_tool_tool();

}  // namespace vilmep::ai::tools
