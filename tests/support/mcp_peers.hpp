// Where the npm test peers live, and a skip for machines without Node or without them.
//
//   TEST(Mcp, Something) {
//     VILMEP_SKIP_WITHOUT_MCP_PEERS();
//     std::string server = test_support::peer_path("raw_server.mjs");
//   }
//
// The peers are installed into tests/peers by scripts/setup.sh.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace test_support {

// Whether `node` is on PATH and the pinned peers are installed.
bool have_mcp_peers();

// A file under tests/peers, e.g. "raw_server.mjs" or
// "node_modules/@modelcontextprotocol/server-everything/dist/index.js".
std::string peer_path(const std::string& relative);

// The everything server's entry point.
std::string everything_server();

// The node program (found on PATH).
std::string node_program();

// The "confinement" group of the user settings that lets confined commands, and so a project's
// confined MCP servers, read the npm peers, which lie outside every test project.
json::Json peers_confinement();

// Every tool name a session lists, following nextCursor page by page. `Session` has
// list_tools(std::optional<std::string> cursor) answering the page as JSON.
template <class Session>
aio::Awaitable<std::vector<std::string>> all_tool_names(Session& session) {
  std::vector<std::string> names;
  std::optional<std::string> cursor;
  do {
    json::Json page = co_await session.list_tools(cursor);
    for (const json::Json& tool : page["tools"])
      names.push_back(tool["name"]);
    cursor.reset();
    if (page.contains("nextCursor") && page["nextCursor"].is_string()) {
      cursor = page["nextCursor"].get<std::string>();
    }
  } while (cursor);
  co_return names;
}

}  // namespace test_support

#define VILMEP_SKIP_WITHOUT_MCP_PEERS()                                                       \
  do {                                                                                        \
    if (!test_support::have_mcp_peers()) GTEST_SKIP() << "node or the npm peers are missing"; \
  } while (false)
