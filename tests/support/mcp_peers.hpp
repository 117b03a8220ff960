// Where the npm test peers live, and a skip for machines without Node or without them.
//
//   TEST(Mcp, Something) {
//     VILMEP_SKIP_WITHOUT_MCP_PEERS();
//     std::string server = test_support::peer_path("raw_server.mjs");
//   }
//
// The peers are installed into tests/peers by scripts/setup.sh.
#pragma once

#include <string>

#include <gtest/gtest.h>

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

}  // namespace test_support

#define VILMEP_SKIP_WITHOUT_MCP_PEERS()                                                       \
  do {                                                                                        \
    if (!test_support::have_mcp_peers()) GTEST_SKIP() << "node or the npm peers are missing"; \
  } while (false)
