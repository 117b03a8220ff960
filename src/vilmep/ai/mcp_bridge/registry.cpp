/*
 * Turns the paginated tool listings of MCP servers into registry records keyed by alias. Pages
 * come from a PageSource through next_listing_page, which bounds the wait, into all_tool_entries,
 * which counts them against a ListingBudget and trims each entry; tool_records then builds the
 * records. The refresh functions write those records to the registry, and remove_server_tools
 * clears one server's share. When the pages come from a session, the trimmed listing is also kept
 * on it, so that kept_server_tools can answer later without listing again.
 */
#include "vilmep/ai/mcp_bridge/registry.hpp"

#include <set>
#include <stdexcept>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/aio/time.hpp"
#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"

#include "vilmep/ai/mcp_bridge/errors.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::ai::mcp_bridge {

namespace {

// Once "mcp__" is stripped, the body of a hashed alias starts with "h_", whose first base64url
// byte is 0x87. No JSON text can begin with that byte, so decode_mcp_alias yields nothing for a
// hashed alias.
constexpr std::string_view kHashedAliasPrefix = "mcp__h_";
// A hashed alias is 7 + 32 = 39 characters long, within the limit of 64.
constexpr std::size_t kAliasDigestLength = 32;

bool is_text(const json::Json& value) {
  return value.is_string();
}

// The members of a listed tool that the program uses; the rest a server sends is dropped.
constexpr std::string_view kUsedToolMembers[] = {"name", "description", "inputSchema",
                                                 "input_schema", "annotations"};

// Takes the entry by value so that its members can be moved out. An entry that is not an object
// passes unchanged: tool_records then rejects it for having no name, while find_listed_tool skips
// it.
json::Json used_tool_members(json::Json entry) {
  if (!entry.is_object()) return entry;
  json::Json kept = json::Json::object();
  for (std::string_view name : kUsedToolMembers) {
    auto it = entry.find(name);
    if (it != entry.end()) kept[std::string(name)] = std::move(*it);
  }
  return kept;
}

}  // namespace

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name) {
  const json::Json pair = json::Json::array({std::string(server_name), std::string(tool_name)});
  const std::string text = json::dumps_compact(pair, /*ensure_ascii=*/true);
  std::string alias = std::string(kMcpAliasPrefix) + crypto::base64url_encode_unpadded(text);
  if (alias.size() <= kMaxToolNameLength) return alias;
  return std::string(kHashedAliasPrefix) +
         crypto::base64url_encode_unpadded(crypto::sha256(text)).substr(0, kAliasDigestLength);
}

std::optional<std::pair<std::string, std::string>> decode_mcp_alias(const json::Json& alias) {
  if (!alias.is_string()) return std::nullopt;
  std::string body = alias.get<std::string>();
  // The prefix is optional, so a bare base64 body decodes as well.
  if (body.starts_with(kMcpAliasPrefix)) body.erase(0, kMcpAliasPrefix.size());
  std::optional<json::Json> pair;
  try {
    pair = json::try_parse(crypto::base64url_decode_unpadded(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!pair || !pair->is_array() || pair->size() != 2) return std::nullopt;
  const json::Json& server = (*pair)[0];
  const json::Json& tool = (*pair)[1];
  if (!server.is_string() || !tool.is_string()) return std::nullopt;
  // mcp_tool_alias encodes empty names too, but such an alias does not decode back.
  if (server.get_ref<const std::string&>().empty() || tool.get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return std::pair{server.get<std::string>(), tool.get<std::string>()};
}

// Returns a copy, so nested calls such as the one for "readOnlyHint" hold no reference into a
// temporary. A member that is present but null looks the same as a missing one.
json::Json field(const json::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  return it == value.end() ? json::Json() : *it;
}

// The closure shares ownership of the session, which therefore lives at least as long as the page
// source.
PageSource pages_of(SessionPtr session) {
  return [session = std::move(session)](std::optional<std::string> cursor) {
    return session->list_tools(std::move(cursor));
  };
}

// `list_page` and `budget` are held by reference across the wait, so the caller must keep both
// alive until the page has arrived; all_tool_entries does so in its own frame.
aio::Awaitable<json::Json> next_listing_page(const PageSource& list_page,
                                             std::optional<std::string> cursor,
                                             const mcp::ListingBudget& budget) {
  bool late = false;
  json::Json page;
  try {
    page = co_await aio::wait_for(list_page(std::move(cursor)), budget.time_left());
  } catch (const aio::TimeoutError&) {
    late = true;
  }
  // Reported after the handler has ended, so the time-out exception is no longer in flight when
  // the budget raises its own error.
  if (late) budget.out_of_time();
  co_return page;
}

// Makes a budget for this listing alone, with nothing shared with other servers.
aio::Awaitable<std::vector<json::Json>> all_tool_entries(PageSource list_page,
                                                         mcp::ListingLimits limits) {
  co_return co_await all_tool_entries(std::move(list_page),
                                      std::make_shared<mcp::ListingBudget>("tools/list", limits));
}

aio::Awaitable<std::vector<json::Json>> all_tool_entries(
    PageSource list_page, std::shared_ptr<mcp::ListingBudget> budget) {
  std::vector<json::Json> tools;
  std::optional<std::string> cursor;
  // Cursors already followed. A server answering "a", "b", "a" is stopped at its third page
  // instead of being paged round in a circle.
  std::set<std::string> seen;
  while (true) {
    json::Json page = co_await next_listing_page(list_page, cursor, *budget);
    auto entries = page.is_object() ? page.find("tools") : page.end();
    if (entries == page.end() || !entries->is_array()) {
      throw BridgeTypeError("MCP tool response has no tool list.");
    }
    // Counted before the entries are moved out, because moving would leave emptied values in the
    // page to be measured. A page over the limit also adds nothing to the result.
    budget->count_page(page, entries->size());
    for (json::Json& entry : *entries)
      tools.push_back(used_tool_members(std::move(entry)));  // moved, never copied
    json::Json next = field(page, "nextCursor");
    if (!json::is_truthy(next)) next = field(page, "next_cursor");
    if (!json::is_truthy(next)) co_return tools;
    // The type test must come first: reading a cursor that is not text as a string would throw a
    // JSON error instead of this one.
    if (!is_text(next) || seen.contains(next.get<std::string>())) {
      throw BridgeValueError("MCP tool pagination cursor is invalid or repeated.");
    }
    cursor = next.get<std::string>();
    seen.insert(*cursor);
  }
}

// The session is copied into the page source because it is needed again afterwards. The listing is
// kept only once all its pages have arrived, so a listing that fails or is cancelled midway does
// not replace the one kept before.
aio::Awaitable<ToolListing> all_server_tools(SessionPtr session) {
  std::shared_ptr<mcp::ListingBudget> budget = session->tool_listing_budget();
  std::vector<json::Json> tools = co_await all_tool_entries(pages_of(session), budget);
  auto listing = std::make_shared<const std::vector<json::Json>>(std::move(tools));
  session->keep_tool_listing(listing);
  budget->keep();
  co_return listing;
}

aio::Awaitable<ToolListing> kept_server_tools(SessionPtr session) {
  // Tests the pointer, not the contents: a kept listing with no tools still counts and is not
  // fetched again.
  if (ToolListing kept = session->kept_tool_listing()) co_return kept;
  co_return co_await all_server_tools(std::move(session));
}

// One bad name fails the whole listing, including the entries before it. A name listed twice gives
// the same alias, so the later entry wins here; find_listed_tool is what refuses such a tool on
// loading.
json::Json tool_records(std::string_view server_name, const std::vector<json::Json>& tools) {
  json::Json discovered = json::Json::object();
  for (const json::Json& tool : tools) {
    const json::Json name = field(tool, "name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
      throw BridgeValueError("MCP tool response contains an invalid name.");
    }
    const std::string tool_name = name.get<std::string>();
    const std::string alias = mcp_tool_alias(server_name, tool_name);
    if (is_builtin_tool_name(alias)) continue;
    // The type is not checked here; complete_tool_definition rejects a description that is not
    // text when the tool is loaded.
    json::Json description = field(tool, "description");
    if (!json::is_truthy(description)) description = "";
    json::Json record = {
        {"server_name", server_name}, {"tool_name", tool_name}, {"description", description}};
    const json::Json hint = field(field(tool, "annotations"), "readOnlyHint");
    if (!hint.is_null()) record["read_only_hint"] = hint;
    discovered[alias] = std::move(record);
  }
  return discovered;
}

aio::Awaitable<json::Json> discover_server_tools(std::string server_name, PageSource list_page) {
  co_return tool_records(server_name, co_await all_tool_entries(std::move(list_page)));
}

aio::Awaitable<json::Json> discover_server_tools(std::string server_name, SessionPtr session) {
  ToolListing listing = co_await all_server_tools(std::move(session));
  co_return tool_records(server_name, *listing);
}

// Records are merged only after a server's whole discovery has succeeded, so a failing server adds
// its name to the failures and no partial set of tools.
aio::Awaitable<Discovery> discover_mcp_bridge(std::vector<std::string> servers,
                                              SessionLoader load_session) {
  Discovery result;
  for (const std::string& server : servers) {
    json::Json records;
    try {
      SessionPtr session = co_await load_session(server);
      records = co_await discover_server_tools(server, std::move(session));
    } catch (...) {
      // Must come before the failure is noted, or a cancelled discovery would count as a broken
      // server and the loop would go on to the next one.
      aio::rethrow_if_cancelled();
      result.failures.push_back(server);
      continue;
    }
    for (const auto& [alias, record] : records.items())
      result.discovered[alias] = record;
  }
  co_return result;
}

// The content is rebuilt from the successes alone, so a server that failed loses the entries it
// had, and if every server fails the registry ends up empty. `registry` must outlive the waits.
aio::Awaitable<std::vector<std::string>> refresh_mcp_tool_registry(json::Json* registry,
                                                                   std::vector<std::string> servers,
                                                                   SessionLoader load_session) {
  Discovery discovery = co_await discover_mcp_bridge(std::move(servers), std::move(load_session));
  *registry = json::Json::object();
  for (const auto& [alias, record] : discovery.discovered.items())
    (*registry)[alias] = record;
  co_return discovery.failures;
}

namespace {

// Puts `records` (one server's discovery) in place of the server's entries.
aio::Awaitable<bool> replace_server_tools(json::Json* registry, std::string server_name,
                                          aio::Awaitable<json::Json> discovery,
                                          std::string* failure = nullptr) {
  // Done before the wait, so the server's tools cannot be found while it is being listed again,
  // and they stay gone if the discovery fails or is cancelled.
  remove_server_tools(*registry, server_name);
  json::Json records;
  try {
    records = co_await std::move(discovery);
  } catch (const mcp::ListingTooLarge& e) {
    if (failure != nullptr) *failure = e.what();
    co_return false;
  } catch (const MCPServerError& e) {
    // Its text is fixed by the client and names the server: what went wrong, never what the
    // server sent.
    if (failure != nullptr) *failure = e.what();
    co_return false;
  } catch (const BridgeTypeError& e) {
    if (failure != nullptr) *failure = e.what();
    co_return false;
  } catch (const BridgeValueError& e) {
    if (failure != nullptr) *failure = e.what();
    co_return false;
  } catch (...) {
    // Other exceptions leave `failure` untouched; the caller learns only that the refresh did not
    // work.
    aio::rethrow_if_cancelled();
    co_return false;
  }
  for (const auto& [alias, record] : records.items())
    (*registry)[alias] = record;
  co_return true;
}

}  // namespace

aio::Awaitable<bool> refresh_mcp_server_tools(json::Json* registry, std::string server_name,
                                              PageSource list_page) {
  // Made in a statement of its own because the next one moves `server_name` away, and the order in
  // which call arguments are evaluated is not fixed.
  aio::Awaitable<json::Json> discovery = discover_server_tools(server_name, std::move(list_page));
  co_return co_await replace_server_tools(registry, std::move(server_name), std::move(discovery));
}

aio::Awaitable<bool> refresh_mcp_server_tools(json::Json* registry, std::string server_name,
                                              SessionPtr session, std::string* failure) {
  // Without a session the old entries still go, and `failure` is not written.
  if (!session) {
    remove_server_tools(*registry, server_name);
    co_return false;
  }
  aio::Awaitable<json::Json> discovery = discover_server_tools(server_name, std::move(session));
  co_return co_await replace_server_tools(registry, std::move(server_name), std::move(discovery),
                                          failure);
}

void remove_server_tools(json::Json& registry, std::string_view server_name) {
  // Collected first and erased afterwards, because erasing would invalidate the running iteration.
  std::vector<std::string> aliases;
  for (const auto& [alias, record] : registry.items()) {
    const json::Json server = field(record, "server_name");
    if (server.is_string() && server.get_ref<const std::string&>() == server_name) {
      aliases.push_back(alias);
    }
  }
  for (const std::string& alias : aliases)
    registry.erase(alias);
}

std::vector<std::string> registered_mcp_tool_aliases() {
  std::vector<std::string> aliases;
  if (!has_state()) return aliases;
  for (const auto& [alias, record] : get_state().mcp_tool_registry.items()) {
    if (!is_builtin_tool_name(alias)) aliases.push_back(alias);
  }
  return aliases;
}

SessionContext session_context() {
  if (!has_state()) return {};
  SessionStore& state = get_state();
  SessionContext context{.state = &state};
  // The loader holds a plain pointer to the application, so it must not be used after the
  // application is gone. Without an application it stays empty, which load_selected_mcp_tool
  // reports as an unavailable server.
  if (TerminalAppInterface* app = state.tui) {
    context.loader = [app](std::string server_name) {
      return app->acquire_mcp_session(std::move(server_name));
    };
  }
  return context;
}

bool is_builtin_tool_name(std::string_view name) {
  return tools::TOOL_MAPPING().contains(name);
}

aio::Awaitable<void> ensure_mcp_bridge_ready() {
  if (!has_state()) co_return;
  SessionStore& state = get_state();
  if (TerminalAppInterface* app = state.tui) {
    co_await app->ensure_mcp_bridge_ready();
    co_return;
  }
  aio::Task<> load = state.tasks.current_mcp_settings_task;
  if (!load.valid()) co_return;
  // The shield keeps the cancellation of this one waiter from stopping the load task itself.
  co_await aio::shield(load);
}

}  // namespace vilmep::ai::mcp_bridge
