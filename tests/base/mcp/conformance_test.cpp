// The client scenarios of the MCP conformance suite that concern what the client implements,
// run against tests/programs/mcp_conformance_client.cpp. Left out: elicitation (the client
// offers no elicitation capability), the auth/* scenarios (no OAuth; servers get their
// configured headers only), and sse-retry, whose check of the reconnection delay allows 200 ms
// of lateness and so fails on a loaded machine (streamable_http_test checks the delay).
#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/mcp_peers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(McpConformance, ClientScenariosPass) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  std::string suite =
      test_support::peer_path("node_modules/@modelcontextprotocol/conformance/dist/index.js");
  for (const char* scenario : {"initialize", "tools_call"}) {
    SCOPED_TRACE(scenario);
    process::Result r =
        process::run({.argv = {test_support::node_program(), suite, "client", "--command",
                               VILMEP_MCP_CONFORMANCE_CLIENT, "--scenario", scenario},
                      .cwd = ::testing::TempDir()},
                     {.timeout = 90s});
    EXPECT_EQ(r.returncode, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("OVERALL: PASSED"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
