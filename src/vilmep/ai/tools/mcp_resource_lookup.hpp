// The `mcp_resource_lookup` agent tool: finds the resources of the configured MCP servers that
// fit a natural-language request, by their metadata only (never their contents).
//
//   co_await mcp_resource_lookup({{"query", "the release notes"}})
//     == R"([{"server_name": "docs", "uri": "docs://notes", "name": "Release notes"}])"
//
// Each server's catalog (its listed resources, all pages) is loaded once per session and kept in
// the session record's mcp_resource_cache; a server that fails to load is skipped and tried
// again by the next search. A model request of its own (purpose MCP_SEARCH, no tools, answer
// format McpResourceSearchResponse) picks candidates; only picks whose exact (server, URI) pair
// is in the catalogs are kept, at most MAX_CANDIDATES, as copies of the catalog records. Any
// failure is answered with one fixed text; only an argument error and cancellation are thrown.
// Loop thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// The resource search's own limits and fixed answers (the tool search has its own of the names).
namespace resource_search {
inline constexpr std::size_t MAX_CANDIDATES = 10;
inline constexpr std::size_t PROMPT_FIELD_LIMIT = 500;
inline constexpr std::size_t MAX_URI_LENGTH = 2000;
inline constexpr std::string_view NO_MATCHES = "No relevant MCP resources matched that request.";
inline constexpr std::string_view SEARCH_FAILURE =
    "MCP resource search is temporarily unavailable. Please try again later.";
}  // namespace resource_search

// Throws std::invalid_argument for an argument error. `listing_timeout` bounds the listing of
// one server (all pages together).
aio::Awaitable<std::string> mcp_resource_lookup(json::Json arguments,
                                                std::chrono::milliseconds listing_timeout);
aio::Awaitable<std::string> mcp_resource_lookup(json::Json arguments);

// The registry entry: an asynchronous tool named "mcp_resource_lookup".
Tool mcp_resource_lookup_tool();

namespace internal {

// The catalog records of `server_name`'s listed resources (see the .cpp for the fields kept).
json::Json resource_records(const std::string& server_name, const json::Json& resources);

// The prompt of the search model for the trimmed `query` and the flattened records.
std::string build_search_prompt(const std::string& query, const json::Json& metadata);

}  // namespace internal

}  // namespace vilmep::ai::tools
