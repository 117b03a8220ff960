// The `mcp_tool_lookup` agent tool: finds, by meaning, the tools of the configured MCP servers
// that can do a capability the model describes, and classifies each one it returns as read-only
// or not.
//
//   co_await mcp_tool_lookup("read a file", std::nullopt)
//     == R"([{"server_name": "fs", "tool_name": "read", "description": "...",
//             "read_only_hint": true, "read_only": true}])"
//
// A search model of purpose MCP_SEARCH sees only each registry record's server name, tool name
// and cut description; of its candidates only those naming a tool still in the registry (exact
// names, first occurrence, first MAX_CANDIDATES) are kept. Each kept tool's classification (the
// server's boolean read_only_hint, else the model's guess) is written into the last registry
// record of that identity as "read_only". The answer is one line of JSON or a fixed text; every
// failure after the log line is answered with SEARCH_FAILURE. Only cancellation is thrown.
// Loop thread; the registry is read afresh after the model answers.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

namespace tool_search {

inline constexpr std::size_t MAX_CANDIDATES = 10;
inline constexpr std::size_t PROMPT_DESCRIPTION_LIMIT = 500;
inline constexpr std::string_view NO_MATCHES = "No relevant MCP tools matched that capability.";
inline constexpr std::string_view SEARCH_FAILURE =
    "MCP tool search is temporarily unavailable. Please try again later.";

}  // namespace tool_search

// `query` as the model gave it (any JSON value; only text can succeed). The search request
// carries `goal_delete_authorization` from the calling request.
aio::Awaitable<std::string> mcp_tool_lookup(
    json::Json query, std::optional<std::set<std::string>> goal_delete_authorization);

// The search model's prompt for the trimmed request and the registry.
std::string build_search_prompt(std::string_view request, const json::Json& registry);

// The registry entry: an asynchronous tool named "mcp_tool_lookup".
Tool mcp_tool_lookup_tool();

}  // namespace vilmep::ai::tools
