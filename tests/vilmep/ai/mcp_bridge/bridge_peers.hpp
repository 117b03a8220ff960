// A session record with the fake terminal application whose MCP sessions come from real npm
// peers: the SDK test server (with its bridge tools) and the everything server.
//
//   TEST_F(BridgePeers, Something) {
//     with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
//       co_await refresh_mcp_tool_registry(&store().mcp_tool_registry, {"sdk"}, loader());
//     });
//     EXPECT_EQ(calls().size(), 0u);
//   }
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class BridgePeers : public ::testing::Test {
 protected:
  BridgePeers();
  void SetUp() override;

  SessionStore& store() { return session_.store; }

  // The SDK test server with its bridge tools; "mutable" takes the schema of write_schema and
  // the members of write_tool.
  json::Json sdk_peer(json::Json env = json::Json::object()) const;
  // The everything server over standard input/output.
  json::Json everything_peer() const;

  void write_schema(const json::Json& schema) const;
  // Members written over the "mutable" tool's entry at its next listing (a description,
  // annotations).
  void write_tool(const json::Json& members) const;
  // Every tools/call the SDK server received: {"name", "arguments"}.
  std::vector<json::Json> calls() const;

  // The fake application's acquire_mcp_session.
  ai::mcp_bridge::SessionLoader loader();

  // Opens a session to each server (name, definition), hands them to the fake application, runs
  // `body` on the loop, and closes every server afterwards.
  void with_servers(std::vector<std::pair<std::string, json::Json>> servers,
                    std::function<aio::Awaitable<void>()> body);

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

}  // namespace vilmep::testing
