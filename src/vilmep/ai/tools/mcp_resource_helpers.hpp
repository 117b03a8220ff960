// What the two MCP resource tools share: the live session of a server the active configuration
// names, every resource a server lists across the pages of its listing, reading a field out of an
// MCP answer, and the public fields of a resource description.
//
//   std::shared_ptr<SafeSession> s = co_await configured_mcp_session(json::Json("files"));
//   json::Json resources = co_await all_server_resources(s);     // every page, in order
//   json::Json meta = resource_metadata(resources[0]);           // name, uri, title, ...
//   json::Json cursor = response_field(page, {"nextCursor", "next_cursor"});
//
// Nothing here keeps state, logs or catches: the MCP client's errors (MCPServerError), the
// missing session record's error and cancellation pass through unchanged. Loop-thread only.
#pragma once

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {
class SafeSession;
}  // namespace vilmep

namespace vilmep::ai::tools {

// Report a resource request for a server absent from active configuration. Carries no text:
// callers recognise it by its type and supply their own.
class UnconfiguredMCPServerError : public std::invalid_argument {
 public:
  UnconfiguredMCPServerError() : std::invalid_argument("") {}
};

// The live session of the configured server `server` (exact, case-sensitive name). Throws
// UnconfiguredMCPServerError when `server` is not a non-empty text, or the session record's
// mcp_servers has no map under that name; the MCP client's MCPServerError otherwise.
aio::Awaitable<std::shared_ptr<SafeSession>> configured_mcp_session(json::Json server);

// Every resource `session` lists, in page order, following the listing's cursor. Throws
// std::runtime_error "MCP resource response is malformed." for a page without a list of
// resources, std::invalid_argument "MCP resource pagination is invalid." for a cursor that is
// not text or was seen before in this listing, and mcp::ListingTooLarge once the listing goes
// past the session's listing limits.
aio::Awaitable<json::Json> all_server_resources(std::shared_ptr<SafeSession> session);

// The first of the fields `names` that `value` (an object) holds with a value other than null;
// null when there is none, or when `value` is not an object.
json::Json response_field(const json::Json& value, std::initializer_list<std::string_view> names);

// The object of `resource`'s name, uri, title, description, mimeType (or mime_type) and size, in
// that order, each only when present and not null; values copied unchanged.
json::Json resource_metadata(const json::Json& resource);

}  // namespace vilmep::ai::tools
