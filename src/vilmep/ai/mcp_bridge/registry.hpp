// The MCP tool registry: the session's catalogue of the tools its MCP servers offer, keyed by
// alias, with light metadata only (server, tool name, description, the server's read-only
// hint), and the discovery that fills it from the servers' paginated listings.
//
//   std::string alias = mcp_tool_alias("fs", "read");          // "mcp__WyJmcyIsInJlYWQiXQ"
//   auto failures = co_await refresh_mcp_tool_registry(&state.mcp_tool_registry,
//                                                      server_names(state), loader);
//   bool ok = co_await refresh_mcp_server_tools(&state.mcp_tool_registry, "fs", session);
//
// A record is {"server_name", "tool_name", "description"[, "read_only_hint"]}; the tool search
// may add "read_only". The registry object is changed in place, never replaced. The full refresh
// does every wait before it touches the registry, then swaps its content with no wait between;
// the per-server refresh removes the server's entries before its first wait. Servers and pages
// are read one after another. Loop thread only; cancellation always passes through.
//
// An alias is "mcp__" and the unpadded base64url of the compact JSON array [server, tool]; when
// that would be longer than providers accept (64 characters) it is "mcp__h_" and a 32-character
// digest of the same text, which only the registry resolves back to its server and tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/mcp/listing.hpp"

namespace vilmep {
class SafeSession;
struct SessionStore;
}  // namespace vilmep

namespace vilmep::ai::mcp_bridge {

using SessionPtr = std::shared_ptr<SafeSession>;
// Gives the live session of the named server; throws when it cannot.
using SessionLoader = std::function<aio::Awaitable<SessionPtr>(std::string server_name)>;
// Gives one page of a tool listing: the first for no cursor, else the page after `cursor`.
using PageSource = std::function<aio::Awaitable<json::Json>(std::optional<std::string> cursor)>;

// The longest tool name that every provider accepts.
inline constexpr std::size_t kMaxToolNameLength = 64;

// How every alias begins: a tool name with it is an MCP tool, never a built-in one.
inline constexpr std::string_view kMcpAliasPrefix = "mcp__";

// The alias of a server's tool. Throws only for names that are not valid UTF-8.
std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name);

// The (server, tool) pair that a base64 alias encodes; none for anything else (a hashed alias,
// malformed text, a value that is not text), never throwing.
std::optional<std::pair<std::string, std::string>> decode_mcp_alias(const json::Json& alias);

// One field of an MCP response: the member `name` of an object, null when missing or when
// `value` is not an object.
json::Json field(const json::Json& value, std::string_view name);

// The listing pages of `session`.
PageSource pages_of(SessionPtr session);

// Every tool entry of a listing, over all pages, in listing order, each holding only the members
// the program uses: "name", "description", the input schema ("inputSchema" or "input_schema")
// and "annotations"; anything else a server adds is dropped as its page arrives. Throws
// BridgeTypeError "MCP tool response has no tool list." for a page without a list, BridgeValueError
// "MCP tool pagination cursor is invalid or repeated." for a cursor that is not text or comes back,
// and mcp::ListingTooLarge once the listing goes past one of `limits` (its pages, entries, bytes,
// values or time: a page that has not come when the time is up is abandoned).
aio::Awaitable<std::vector<json::Json>> all_tool_entries(PageSource list_page,
                                                         mcp::ListingLimits limits = {});
// The same, counted by `budget` (which may draw on a pool of several servers' listings).
aio::Awaitable<std::vector<json::Json>> all_tool_entries(
    PageSource list_page, std::shared_ptr<mcp::ListingBudget> budget);

// The next page of a bounded listing, within the time `budget` has left; ListingTooLarge (kTime)
// when it does not come in time.
aio::Awaitable<json::Json> next_listing_page(const PageSource& list_page,
                                             std::optional<std::string> cursor,
                                             const mcp::ListingBudget& budget);

// A whole tool listing of one session, shared and never changed.
using ToolListing = std::shared_ptr<const std::vector<json::Json>>;
// Lists every page of the session's tools now, within the session's listing limits, and keeps
// the listing on the session.
aio::Awaitable<ToolListing> all_server_tools(SessionPtr session);
// The listing kept on the session (from its discovery or its last listing), else a fresh one.
// Loading a tool and checking it before the user is asked read this; the check just before a
// call lists afresh.
aio::Awaitable<ToolListing> kept_server_tools(SessionPtr session);

// The registry records of one server's listing, by alias. Throws BridgeValueError "MCP tool
// response contains an invalid name." when an entry's name is not non-empty text.
json::Json tool_records(std::string_view server_name, const std::vector<json::Json>& tools);
aio::Awaitable<json::Json> discover_server_tools(std::string server_name, PageSource list_page);
// The same for a session's fresh listing, which the session keeps.
aio::Awaitable<json::Json> discover_server_tools(std::string server_name, SessionPtr session);

struct Discovery {
  json::Json discovered = json::Json::object();  // alias -> record over the servers that worked
  std::vector<std::string> failures;             // servers whose discovery failed, in order
};

// Discovers `servers` one after another; a failing server is listed, never thrown.
aio::Awaitable<Discovery> discover_mcp_bridge(std::vector<std::string> servers,
                                              SessionLoader load_session);

// Replaces the whole content of `*registry` once every server has been tried; answers the
// servers that failed. A cancelled refresh leaves the registry as it was.
aio::Awaitable<std::vector<std::string>> refresh_mcp_tool_registry(json::Json* registry,
                                                                   std::vector<std::string> servers,
                                                                   SessionLoader load_session);

// Replaces one server's entries (which then come last); false when its discovery failed or
// there is no session, in which case the server keeps no entries. `failure`, when given,
// receives why the discovery failed when that can be said without quoting the server: the bound
// a listing went past (mcp::ListingTooLarge's text, for all servers' listings together too), the
// client's own MCPServerError text (a time-out, a lost connection), or the listing's shape.
aio::Awaitable<bool> refresh_mcp_server_tools(json::Json* registry, std::string server_name,
                                              SessionPtr session, std::string* failure = nullptr);
aio::Awaitable<bool> refresh_mcp_server_tools(json::Json* registry, std::string server_name,
                                              PageSource list_page);

// Removes every record of `server_name`; the others keep their order.
void remove_server_tools(json::Json& registry, std::string_view server_name);

// The registry's aliases in order, without built-in tool names; [] before the session exists.
std::vector<std::string> registered_mcp_tool_aliases();

// The session record (null before it exists) and the application's acquire_mcp_session (null
// without an application).
struct SessionContext {
  SessionStore* state = nullptr;
  SessionLoader loader;
};
SessionContext session_context();

// Waits until the configured MCP servers have been discovered: through the application (which
// waits for a server that is slow to list its tools only so long), else through a shield on the
// running configuration-load task; at once without a session record.
aio::Awaitable<void> ensure_mcp_bridge_ready();

// Whether `name` is a built-in agent tool (an MCP tool never takes such a name).
bool is_builtin_tool_name(std::string_view name);

}  // namespace vilmep::ai::mcp_bridge
