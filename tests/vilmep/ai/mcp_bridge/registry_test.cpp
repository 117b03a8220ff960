// The MCP tool registry: aliases, paginated listings, discovery and the two refreshes.
#include "vilmep/ai/mcp_bridge/registry.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/mcp_bridge/errors.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;
using testing::BridgePeers;

aio::Awaitable<Json> serve_page(std::map<std::string, Json> pages,
                                std::optional<std::string> cursor) {
  co_return pages.at(cursor.value_or(""));
}

// A listing whose pages are given by cursor ("" for the first).
PageSource listing(std::map<std::string, Json> pages) {
  return [pages](std::optional<std::string> cursor) { return serve_page(pages, cursor); };
}

// The names listed by `source`, or the failure's type and text.
std::string listed(PageSource source, mcp::ListingLimits limits = {}) {
  return aio::run([](PageSource source, mcp::ListingLimits limits) -> aio::Awaitable<std::string> {
    try {
      std::vector<Json> tools = co_await all_tool_entries(source, limits);
      std::string names;
      for (const Json& tool : tools)
        names += tool["name"].get<std::string>() + ",";
      co_return names;
    } catch (const BridgeTypeError& e) {
      co_return std::string("type: ") + e.what();
    } catch (const BridgeValueError& e) {
      co_return std::string("value: ") + e.what();
    } catch (const mcp::ListingTooLarge& e) {
      co_return std::string("bound: ") + e.what();
    }
  }(std::move(source), limits));
}

// Pages that never end: each holds `per_page` tools with a description of `description` bytes
// and names the next; after `pages_before_silence` pages, the next page never comes.
PageSource endless(int per_page, std::size_t description = 0,
                   int pages_before_silence = std::numeric_limits<int>::max()) {
  return [=](std::optional<std::string> cursor) -> aio::Awaitable<Json> {
    return [](int per_page, std::size_t description, int silence,
              std::optional<std::string> cursor) -> aio::Awaitable<Json> {
      const int n = cursor ? std::stoi(*cursor) + 1 : 1;
      if (n > silence) co_await aio::sleep(std::chrono::hours(1));
      Json tools = Json::array();
      for (int i = 0; i < per_page; ++i)
        tools.push_back({{"name", "t" + std::to_string(n) + "-" + std::to_string(i)},
                         {"description", std::string(description, 'd')}});
      co_return Json{{"tools", tools}, {"nextCursor", std::to_string(n)}};
    }(per_page, description, pages_before_silence, std::move(cursor));
  };
}

Json tools(std::initializer_list<const char*> names) {
  Json list = Json::array();
  for (const char* name : names)
    list.push_back({{"name", name}});
  return list;
}

TEST(McpToolAlias, EncodesAndDecodesTheServerToolPair) {
  EXPECT_EQ(mcp_tool_alias("fs", "read"), "mcp__WyJmcyIsInJlYWQiXQ");
  EXPECT_EQ(decode_mcp_alias("mcp__WyJmcyIsInJlYWQiXQ"),
            (std::pair<std::string, std::string>{"fs", "read"}));
  const std::string unicode = mcp_tool_alias("sérvér", "t\U0001F600");
  EXPECT_EQ(unicode.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789-_"),
            std::string::npos);
  EXPECT_EQ(decode_mcp_alias(unicode),
            (std::pair<std::string, std::string>{"sérvér", "t\U0001F600"}));
  EXPECT_NE(mcp_tool_alias("a", "bc"), mcp_tool_alias("ab", "c"));
}

TEST(McpToolAlias, MalformedAliasesDecodeToNothing) {
  const std::vector<Json> bad = {"mcp__!!!",
                                 5,
                                 nullptr,
                                 "mcp__WyJhIiwiYiIsImMiXQ" /*[a,b,c]*/,
                                 "mcp__WyJhIiwiIl0" /*["a",""]*/,
                                 "mcp__WzEsImEiXQ" /*[1,"a"]*/};
  for (const Json& alias : bad)
    EXPECT_EQ(decode_mcp_alias(alias), std::nullopt) << alias.dump();
}

TEST(McpToolAlias, LongNamesGetAShortHashedAlias) {
  const std::string server(40, 's');
  const std::string tool(40, 't');
  const std::string alias = mcp_tool_alias(server, tool);
  EXPECT_TRUE(alias.starts_with("mcp__h_")) << alias;
  EXPECT_LE(alias.size(), kMaxToolNameLength);
  EXPECT_EQ(alias, mcp_tool_alias(server, tool));
  EXPECT_NE(alias, mcp_tool_alias(server, tool + "2"));
  EXPECT_EQ(decode_mcp_alias(alias), std::nullopt);
  // The longest base64 form that fits stays base64.
  const std::string fits = mcp_tool_alias("s", std::string(36, 't'));
  EXPECT_EQ(fits.size(), 64u);
  EXPECT_TRUE(decode_mcp_alias(fits).has_value());
  EXPECT_TRUE(mcp_tool_alias("s", std::string(37, 't')).starts_with("mcp__h_"));
}

TEST(McpToolListing, FollowsCursorsAndRefusesBadOnes) {
  EXPECT_EQ(listed(listing({{"", {{"tools", tools({"a"})}, {"nextCursor", "p2"}}},
                            {"p2", {{"tools", tools({"b"})}, {"nextCursor", "p3"}}},
                            {"p3", {{"tools", tools({"c"})}, {"nextCursor", ""}}}})),
            "a,b,c,");
  EXPECT_EQ(listed(listing({{"", {{"tools", tools({"a"})}, {"next_cursor", "x"}}},
                            {"x", {{"tools", tools({"b"})}}}})),
            "a,b,");
  EXPECT_EQ(listed(listing({{"", {{"tools", tools({"a"})}, {"nextCursor", "p2"}}},
                            {"p2", {{"tools", tools({"b"})}, {"nextCursor", "p2"}}}})),
            "value: MCP tool pagination cursor is invalid or repeated.");
  EXPECT_EQ(listed(listing({{"", {{"tools", tools({"a"})}, {"nextCursor", 5}}}})),
            "value: MCP tool pagination cursor is invalid or repeated.");
  EXPECT_EQ(listed(listing({{"", {{"tools", "a,b"}}}})),
            "type: MCP tool response has no tool list.");
  EXPECT_EQ(listed(listing({{"", Json::object()}})), "type: MCP tool response has no tool list.");
}

TEST(McpToolListing, EntriesKeepOnlyTheMembersTheProgramUses) {
  const Json page = json::parse(R"({"tools": [
    {"name": "a", "title": "T", "description": "d", "inputSchema": {"type": "object"},
     "outputSchema": {"type": "object"}, "annotations": {"readOnlyHint": true},
     "_meta": {"x": [1, 2]}, "padding": ["", ""]},
    {"input_schema": {"type": "object"}, "name": "b", "icons": []},
    "not an object"]})");
  const std::vector<Json> entries = aio::run(all_tool_entries(listing({{"", page}})));
  EXPECT_EQ(Json(entries), json::parse(R"([
    {"name": "a", "description": "d", "inputSchema": {"type": "object"},
     "annotations": {"readOnlyHint": true}},
    {"name": "b", "input_schema": {"type": "object"}},
    "not an object"])"));
}

TEST(McpToolListing, AWholeListingIsBoundedByPagesEntriesBytesValuesAndTime) {
  EXPECT_EQ(listed(endless(1), {.max_pages = 5}),
            "bound: the tools/list listing went past its limit of 5 pages");
  EXPECT_EQ(listed(endless(3), {.max_entries = 7}),
            "bound: the tools/list listing went past its limit of 7 entries");
  EXPECT_EQ(listed(endless(1, 1000), {.max_bytes = 4000}),
            "bound: the tools/list listing went past its limit of 4000 bytes");
  EXPECT_EQ(listed(endless(2), {.max_values = 20}),
            "bound: the tools/list listing went past its limit of 20 values");
  EXPECT_EQ(listed(endless(1, 0, 2), {.max_time = std::chrono::milliseconds(50)}),
            "bound: the tools/list listing went past its limit of 50 ms");
  // Within its bounds a listing is whole.
  EXPECT_EQ(listed(listing({{"", {{"tools", tools({"a", "b"})}}}}),
                   {.max_pages = 1, .max_entries = 2, .max_bytes = 100}),
            "a,b,");
}

TEST(McpToolDiscovery, RecordsKeepOnlyLightMetadata) {
  const Json page = json::parse(R"({"tools": [
    {"name": "read", "description": "first", "inputSchema": {"type": "object"}},
    {"name": "plain"},
    {"name": "nulls", "description": null, "annotations": {"readOnlyHint": null}},
    {"name": "hinted", "description": "", "annotations": {"readOnlyHint": false, "title": "t"},
     "title": "T", "_meta": {}},
    {"name": "read", "description": "second"}]})");
  Json records = aio::run(discover_server_tools("fs", listing({{"", page}})));
  const Json expected = {
      {mcp_tool_alias("fs", "read"),
       {{"server_name", "fs"}, {"tool_name", "read"}, {"description", "second"}}},
      {mcp_tool_alias("fs", "plain"),
       {{"server_name", "fs"}, {"tool_name", "plain"}, {"description", ""}}},
      {mcp_tool_alias("fs", "nulls"),
       {{"server_name", "fs"}, {"tool_name", "nulls"}, {"description", ""}}},
      {mcp_tool_alias("fs", "hinted"),
       {{"server_name", "fs"},
        {"tool_name", "hinted"},
        {"description", ""},
        {"read_only_hint", false}}}};
  EXPECT_EQ(records.dump(), expected.dump());

  for (const char* bad : {R"({"name": ""})", R"({"name": 3})", R"({})"}) {
    Json listing_page = {{"tools", {{{"name", "ok"}}, json::parse(bad)}}};
    EXPECT_THROW(aio::run(discover_server_tools("fs", listing({{"", listing_page}}))),
                 BridgeValueError)
        << bad;
  }
}

// Against the SDK test server: three pages, a server that cannot be reached, and the per-server
// refresh.
TEST_F(BridgePeers, DiscoveryOverPagesAndRefreshes) {
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    Json& registry = store().mcp_tool_registry;
    registry["stale"] = {{"server_name", "gone"}, {"tool_name", "x"}, {"description", ""}};
    std::vector<std::string> servers = {"missing", "sdk"};
    std::vector<std::string> failures =
        co_await refresh_mcp_tool_registry(&registry, servers, loader());
    EXPECT_EQ(failures, std::vector<std::string>{"missing"});
    std::vector<std::string> names;
    for (const auto& [alias, record] : registry.items()) {
      EXPECT_EQ(decode_mcp_alias(alias), (std::pair{record["server_name"].get<std::string>(),
                                                    record["tool_name"].get<std::string>()}));
      names.push_back(record["tool_name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "page1-tool", "page2-tool", "page3-tool",
                                               "slow", "mutable", "readonly"}));
    EXPECT_EQ(registry[mcp_tool_alias("sdk", "readonly")]["read_only_hint"], true);
    EXPECT_EQ(registered_mcp_tool_aliases().size(), 7u);

    // A server refreshed after another comes last; a failing refresh leaves it with nothing.
    registry["other"] = {{"server_name", "other"}, {"tool_name", "x"}, {"description", ""}};
    bool refreshed = co_await refresh_mcp_server_tools(&registry, "sdk", app_.sessions["sdk"]);
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(registry.begin().key(), "other");
    EXPECT_EQ(registry.size(), 8u);
    PageSource unnamed = listing({{"", {{"tools", tools({""})}}}});
    bool failed = co_await refresh_mcp_server_tools(&registry, "sdk", unnamed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_TRUE(registry.contains("other"));

    // Without a session there is nothing to list: the server keeps no entries.
    refreshed = co_await refresh_mcp_server_tools(&registry, "sdk", app_.sessions["sdk"]);
    EXPECT_TRUE(refreshed);
    bool sessionless = co_await refresh_mcp_server_tools(&registry, "sdk", SessionPtr{});
    EXPECT_FALSE(sessionless);
    EXPECT_EQ(registry.size(), 1u);
  });
}

aio::Awaitable<void> wait_for_event(aio::Event* event) {
  co_await event->wait();
}

TEST(McpBridgeReady, WithoutApplicationWaitsForTheLoadTaskBehindAShield) {
  testing::TempDir dir;
  EXPECT_TRUE(registered_mcp_tool_aliases().empty());  // no session record yet
  testing::SessionFixture session(dir.path());
  aio::run([](SessionStore& store) -> aio::Awaitable<void> {
    co_await ensure_mcp_bridge_ready();  // no task: returns at once
    aio::Event release;
    store.tasks.current_mcp_settings_task = aio::spawn(wait_for_event(&release));
    aio::Task<> waiter = aio::spawn(ensure_mcp_bridge_ready());
    co_await aio::yield_now();
    EXPECT_FALSE(waiter.done());
    waiter.cancel();
    std::vector<aio::AnyTask> waiting = {waiter};
    co_await aio::wait_all(waiting);
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(store.tasks.current_mcp_settings_task.done());
    aio::Task<> second = aio::spawn(ensure_mcp_bridge_ready());
    release.set();
    co_await second;
    EXPECT_TRUE(store.tasks.current_mcp_settings_task.done());
    store.tasks.current_mcp_settings_task = {};  // no task may outlive the loop
  }(session.store));
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
