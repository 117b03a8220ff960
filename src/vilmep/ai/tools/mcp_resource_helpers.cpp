#include "vilmep/ai/tools/mcp_resource_helpers.hpp"

#include <optional>
#include <set>
#include <string>

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai::tools {

aio::Awaitable<std::shared_ptr<SafeSession>> configured_mcp_session(json::Json server) {
  if (!server.is_string() || server.get_ref<const std::string&>().empty()) {
    throw UnconfiguredMCPServerError();
  }
  std::string name = server.get<std::string>();
  SessionStore& state = get_state();
  json::Json definition;
  if (state.mcp_servers.is_object()) {
    auto entry = state.mcp_servers.find(name);
    if (entry != state.mcp_servers.end()) definition = *entry;
  }
  if (!definition.is_object()) throw UnconfiguredMCPServerError();
  std::shared_ptr<MCPLinkManager> manager = state.mcp_link_manager;
  std::shared_ptr<SafeSession> session = co_await manager->get_session(name, definition);
  co_return session;
}

aio::Awaitable<json::Json> all_server_resources(std::shared_ptr<SafeSession> session) {
  json::Json resources = json::Json::array();
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  const mcp_bridge::PageSource pages = [session](std::optional<std::string> next) {
    return session->list_resources(std::move(next));
  };
  mcp::ListingBudget budget("resources/list", session->listing_limits());
  while (true) {
    json::Json page = co_await mcp_bridge::next_listing_page(pages, cursor, budget);
    json::Json listed = response_field(page, {"resources"});
    if (!listed.is_array()) throw std::runtime_error("MCP resource response is malformed.");
    budget.count_page(page, listed.size());
    for (json::Json& resource : listed)
      resources.push_back(std::move(resource));
    json::Json next = response_field(page, {"nextCursor", "next_cursor"});
    if (!json::is_truthy(next)) co_return resources;
    if (!next.is_string() || seen.contains(next.get<std::string>())) {
      throw std::invalid_argument("MCP resource pagination is invalid.");
    }
    cursor = next.get<std::string>();
    seen.insert(*cursor);
  }
}

json::Json response_field(const json::Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return nullptr;
  for (std::string_view name : names) {
    auto it = value.find(std::string(name));
    if (it != value.end() && !it->is_null()) return *it;
  }
  return nullptr;
}

json::Json resource_metadata(const json::Json& resource) {
  struct Row {
    const char* key;
    std::initializer_list<std::string_view> names;
  };
  const Row rows[] = {
      {"name", {"name"}},
      {"uri", {"uri"}},
      {"title", {"title"}},
      {"description", {"description"}},
      {"mimeType", {"mimeType", "mime_type"}},
      {"size", {"size"}},
  };
  json::Json metadata = json::Json::object();
  for (const Row& row : rows) {
    json::Json value = response_field(resource, row.names);
    if (!value.is_null()) metadata[row.key] = std::move(value);
  }
  return metadata;
}

}  // namespace vilmep::ai::tools
