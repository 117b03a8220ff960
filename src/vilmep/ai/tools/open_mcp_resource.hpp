// The `open_mcp_resource` agent tool: reads one resource of a configured MCP server by its URI,
// without asking the user, and answers its contents as one line of JSON.
//
//   co_await open_mcp_resource({{"server", "files"}, {"uri", "file:///notes.md"}})
//     == R"({"contents": [{"uri": "file:///notes.md", "mimeType": "text/markdown", "text": "…"}]})"
//
// Each content element keeps its uri and mimeType (or mime_type) and exactly one of "text",
// "blob_base64" (the payload as base64 text) or "content" (a note that there was neither). Every
// failure is answered with one fixed message and nothing is logged: the error's own text never
// reaches the model. The read is bounded by MCP_TIMEOUT_SECONDS. Only an argument error and
// cancellation are thrown. Loop thread.
#pragma once

#include <chrono>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error. `read_timeout` bounds the read alone.
aio::Awaitable<std::string> open_mcp_resource(json::Json arguments,
                                              std::chrono::milliseconds read_timeout);
aio::Awaitable<std::string> open_mcp_resource(json::Json arguments);

// The registry entry: an asynchronous tool named "open_mcp_resource".
Tool open_mcp_resource_tool();

}  // namespace vilmep::ai::tools
