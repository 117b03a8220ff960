// The MCP resource helpers against the SDK test server, whose resource pages each test scripts.
#include "vilmep/ai/tools/mcp_resource_helpers.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/mcp/mcp_link.hpp"

#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai::tools {
namespace {

// What `operation` ends with: "ok", or the error's type family and text.
template <class T>
aio::Awaitable<std::string> outcome(aio::Awaitable<T> operation) {
  // Catch clauses are tried in order, so UnconfiguredMCPServerError has to stay ahead of the
  // broader types; behind a base class of its own it would never be reached. An exception of
  // another type passes through to the caller.
  std::string result = "ok";
  try {
    // The awaited value is dropped, so a test that also needs the value has to store it itself.
    co_await std::move(operation);
  } catch (const UnconfiguredMCPServerError&) {
    result = "unconfigured";
  } catch (const MCPServerError& e) {
    result = std::string("server error: ") + e.what();
  } catch (const std::invalid_argument& e) {
    result = std::string("value error: ") + e.what();
  } catch (const std::runtime_error& e) {
    result = std::string("runtime error: ") + e.what();
  }
  co_return result;
}

class McpResourceHelpersTest : public vilmep::testing::BridgePeers {
 protected:
  // The SDK server answering resources/list from `pages` and logging each request to its file.
  json::Json paged_peer(const std::string& name, const json::Json& pages) {
    // `pages` is keyed by the cursor that asks for a page, with "" for the first request, and
    // reaches the server process as JSON text in its environment.
    json::Json definition = sdk_peer({{"PEER_RESOURCE_PAGES", pages.dump()}});
    // requests() rebuilds this path from the same name, so two servers of one test need different
    // names to keep their logs apart.
    definition["env"]["PEER_CALL_LOG"] = (dir_.path() / (name + ".jsonl")).string();
    return definition;
  }
  // The params of every resources/list request the server `name` received.
  std::vector<json::Json> requests(const std::string& name) {
    std::vector<json::Json> params;
    // A server that was never asked may have no file; the stream then yields no lines and the
    // result is an empty list.
    std::ifstream in(dir_.path() / (name + ".jsonl"));
    for (std::string line; std::getline(in, line);)
      params.push_back(json::parse(line)["arguments"]);
    return params;
  }
};

TEST_F(McpResourceHelpersTest, FollowsCursorsAndStopsAtRepeatedOrNonTextOnes) {
  json::Json r1 = {{"uri", "a://1"}, {"name", "one"}};
  json::Json r2 = {{"uri", "a://2"}, {"name", "two"}};
  struct Case {
    std::string server;
    json::Json pages;
    std::string outcome;
    json::Json resources;
    std::vector<std::string> cursors;  // "" for a request without one
  };
  // The second case walks "" to A to B: an empty first page does not end the listing, next_cursor
  // serves where nextCursor is absent, and the number 0 ends it. The repeated r1 stays in the
  // result. In "cycle" the page for B names A again, which fails after three requests, without a
  // fourth. The number 2 is refused where 0 was accepted as the end.
  const std::vector<Case> cases = {
      {"empty-cursor", {{"", {{"resources", {r1}}, {"nextCursor", ""}}}}, "ok", json::Json::array({r1}), {""}},
      {"empty-page-goes-on",
       {{"", {{"resources", json::Json::array()}, {"nextCursor", "A"}}},
        {"A", {{"resources", {r1}}, {"next_cursor", "B"}}},
        {"B", {{"resources", {r2, r1}}, {"nextCursor", 0}}}},
       "ok",
       {r1, r2, r1},
       {"", "A", "B"}},
      {"camel-case-wins",
       {{"", {{"resources", {r1}}, {"nextCursor", "N"}, {"next_cursor", "X"}}},
        {"N", {{"resources", {r2}}}}},
       "ok",
       {r1, r2},
       {"", "N"}},
      {"cycle",
       {{"", {{"resources", {r1}}, {"nextCursor", "A"}}},
        {"A", {{"resources", {r1}}, {"nextCursor", "B"}}},
        {"B", {{"resources", {r1}}, {"nextCursor", "A"}}}},
       "value error: MCP resource pagination is invalid.",
       nullptr,
       {"", "A", "B"}},
      {"number-cursor",
       {{"", {{"resources", {r1}}, {"nextCursor", 2}}}},
       "value error: MCP resource pagination is invalid.",
       nullptr,
       {""}},
  };
  std::vector<std::pair<std::string, json::Json>> servers;
  for (const Case& c : cases)
    servers.emplace_back(c.server, paged_peer(c.server, c.pages));
  with_servers(servers, [&]() -> aio::Awaitable<void> {
    for (const Case& c : cases) {
      json::Json name = c.server;
      std::shared_ptr<SafeSession> session = co_await configured_mcp_session(name);
      // Starts as null and is assigned only when the listing returns, so the null expected by the
      // failing cases shows that resources from earlier pages are not handed out.
      json::Json listed;
      // The lambda captures nothing and takes what it needs as parameters. The session pointer
      // then lives in the coroutine frame, and `out` refers to `listed`, which outlives the await
      // below.
      auto list = [](std::shared_ptr<SafeSession> s, json::Json& out) -> aio::Awaitable<void> {
        out = co_await all_server_resources(std::move(s));
      };
      std::string result = co_await outcome(list(session, listed));
      EXPECT_EQ(result, c.outcome) << c.server;
      EXPECT_EQ(listed, c.resources) << c.server;
    }
  });
  for (const Case& c : cases) {
    std::vector<std::string> cursors;
    for (const json::Json& params : requests(c.server)) {
      // get<std::string> throws on a cursor that is not text, so a number sent to the server would
      // fail the test here.
      cursors.push_back(params.contains("cursor") ? params["cursor"].get<std::string>() : "");
    }
    EXPECT_EQ(cursors, c.cursors) << c.server;
  }
}

// The expected text is a runtime error, unlike the value error of a repeated cursor, so this
// listing is ended by its page count and not by the cycle check.
TEST_F(McpResourceHelpersTest, AnEndlessListingFailsAtItsPageBound) {
  with_servers({{"endless", sdk_peer({{"PEER_ENDLESS_RESOURCES", "1"}})}},
               [&]() -> aio::Awaitable<void> {
                 json::Json name = "endless";
                 std::shared_ptr<SafeSession> session = co_await configured_mcp_session(name);
                 EXPECT_EQ(co_await outcome(all_server_resources(session)),
                           "runtime error: the resources/list listing went past its limit of "
                           "1000 pages");
               });
}

TEST_F(McpResourceHelpersTest, FindsOnlyServersConfiguredUnderTheExactName) {
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    // This entry has a matching key but holds text where a definition object belongs, so finding
    // the key alone must not be enough.
    store().mcp_servers["text-entry"] = "not a definition";
    // Case, surrounding spaces and type all count: "SDK" and " sdk" do not find "sdk", and the
    // number 5 is refused like an unknown name.
    for (json::Json name : {json::Json(""), json::Json(5), json::Json("SDK"), json::Json(" sdk"),
                            json::Json("missing"), json::Json("text-entry")}) {
      std::string result = co_await outcome(configured_mcp_session(name));
      EXPECT_EQ(result, "unconfigured") << name;
    }
    json::Json name = "sdk";
    std::shared_ptr<SafeSession> session = co_await configured_mcp_session(name);
    // Shared pointers compare by address, so this requires the very session the app holds, not a
    // second one to the same server.
    EXPECT_EQ(session, app_.sessions["sdk"]);
    json::Json resources = co_await all_server_resources(session);
    EXPECT_EQ(resources, json::parse(R"([{"uri": "peer://greeting", "name": "greeting",
                                          "mimeType": "text/plain"}])"));
  });
}

// Uses plain TEST without the fixture, so no session state exists. The empty name still gives
// "unconfigured", while "x" passes the name check and fails on the missing state, which fixes the
// order of the two checks.
TEST(McpResourceHelpersNoSession, AnEmptyNameIsRefusedBeforeTheSessionRecordIsRead) {
  EXPECT_EQ(aio::run(outcome(configured_mcp_session(json::Json("")))), "unconfigured");
  EXPECT_EQ(aio::run(outcome(configured_mcp_session(json::Json("x")))),
            "runtime error: Session state has not been initialized.");
}

TEST(McpResourceFieldsTest, ReadsFieldsAndMetadata) {
  json::Json page = json::parse(R"({"nextCursor": null, "next_cursor": "n", "zero": 0})");
  // A null counts as absent, so the search moves on from nextCursor to the next name in the list.
  EXPECT_EQ(response_field(page, {"nextCursor", "next_cursor"}), "n");
  EXPECT_EQ(response_field(page, {}), nullptr);
  // Zero is a value and not an absence, so it is returned before next_cursor is tried.
  EXPECT_EQ(response_field(page, {"zero", "next_cursor"}), 0);
  EXPECT_EQ(response_field(json::Json("text"), {"nextCursor"}), nullptr);

  // The first case drops the null title and the unknown "extra", yet keeps a uri of 7, since types
  // are not checked at this stage. The second keeps an empty description and prefers mimeType over
  // mime_type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"size": 3, "mime_type": "text/x", "extra": 1, "uri": 7, "name": "n", "title": null})",
       R"({"name": "n", "uri": 7, "mimeType": "text/x", "size": 3})"},
      {R"({"mimeType": "a", "mime_type": "b", "description": ""})",
       R"({"description": "", "mimeType": "a"})"},
      {R"({})", R"({})"},
  };
  for (const auto& [resource, metadata] : cases) {
    json::Json got = resource_metadata(json::parse(resource));
    // Comparing the dumped text makes field order count: size comes first in the input and last in
    // the output.
    EXPECT_EQ(got.dump(), json::parse(metadata).dump()) << resource;
  }
}

}  // namespace
}  // namespace vilmep::ai::tools
