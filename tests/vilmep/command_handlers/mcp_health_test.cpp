// The MCP server status report behind /mcp list.
#include "vilmep/command_handlers/mcp_health.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/mcp/mcp_link.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::testing {
namespace {

using json::Json;

aio::Awaitable<void> fail_load() {
  co_await aio::yield_now();
  throw std::runtime_error("load failed");
}

class McpHealth : public ::testing::Test {
 protected:
  McpHealth() : session_(dir_.path()) {}
  SessionStore& store() { return session_.store; }
  // Each call runs a loop of its own, so it suits tests with no load in progress; tests with a
  // running load must ask from inside one loop.
  Json report() { return aio::run(get_mcp_health_report(store())); }

  TempDir dir_;
  SessionFixture session_;
};

TEST_F(McpHealth, EntriesFromDefinitionsRecordsAndTheLinkManager) {
  // Entries follow the order of these definitions, so zeta stays before alpha. The command,
  // arguments, environment, address and headers must not show up in the report, as they can carry
  // secrets such as the password in alpha's URL.
  store().mcp_servers = json::parse(R"({
    "zeta": {"type": "stdio", "command": "secret-cmd", "args": ["--token", "t"],
             "env": {"KEY": "v"}},
    "alpha": {"type": "http", "url": "https://u:p@host/mcp", "headers": {"Authorization": "x"}},
    "pending": {"type": "stdio"},
    "bare": {}})");
  // Alpha is recorded as connected, but the link manager holds no link to it, so the report says
  // "not connected"; its empty error is left out. "removed" has a record and no definition, so it
  // is not listed. "bare" has neither type nor record and gets "unknown" and "not started".
  store().mcp_server_status = json::parse(R"({
    "zeta": {"discovery": "failed", "connection": "disconnected",
             "error": "Unable to connect to this server."},
    "alpha": {"discovery": "discovered", "connection": "connected", "error": ""},
    "pending": {"discovery": "pending", "connection": "pending"},
    "removed": {"discovery": "discovered", "connection": "connected"}})");
  store().mcp_diagnostics = {"MCP server 'x' is invalid."};
  const Json expected = json::parse(R"({"servers": [
    {"name": "zeta", "type": "stdio", "discovery": "failed", "connection": "not connected",
     "error": "Unable to connect to this server."},
    {"name": "alpha", "type": "http", "discovery": "discovered", "connection": "not connected"},
    {"name": "pending", "type": "stdio", "discovery": "pending", "connection": "pending"},
    {"name": "bare", "type": "unknown", "discovery": "not started",
     "connection": "not connected"}],
    "diagnostics": ["MCP server 'x' is invalid."]})");
  Json got = report();
  // Comparing the text makes the order of entries and members count too.
  EXPECT_EQ(got.dump(), expected.dump());
  // The report holds its own copy of the diagnostics: one added later does not appear in it.
  store().mcp_diagnostics.push_back("later");
  EXPECT_EQ(got["diagnostics"].size(), 1u);
}

TEST_F(McpHealth, WaitsOnlyForALoadAlreadyRunning) {
  aio::run([](SessionStore& store) -> aio::Awaitable<void> {
    // A running load: the report reflects what it set.
    store.tasks.current_mcp_settings_task =
        aio::spawn([](SessionStore* store) -> aio::Awaitable<void> {
          // Yields before adding the server, so a report that did not wait for the load could be
          // taken while the list is still empty. The store comes in as an argument, not a capture,
          // because the task outlives the lambda that started it.
          co_await aio::yield_now();
          store->mcp_servers["late"] = {{"type", "stdio"}};
        }(&store));
    Json got = co_await get_mcp_health_report(store);
    EXPECT_EQ(got["servers"].size(), 1u);

    // Called from the load task itself: no wait, the state of the moment.
    store.tasks.current_mcp_settings_task =
        aio::spawn([](SessionStore* store) -> aio::Awaitable<void> {
          // Waiting here would be the task waiting for itself, which could never end. The one
          // server seen is "late", left by the load before.
          Json inner = co_await get_mcp_health_report(*store);
          EXPECT_EQ(inner["servers"].size(), 1u);
        }(&store));
    // Lets the task finish, with the check inside it, before its handle is replaced.
    co_await store.tasks.current_mcp_settings_task;

    // A failed load raises its error; a cancelled one cancels the caller.
    store.tasks.current_mcp_settings_task = aio::spawn(fail_load());
    // Makes sure that the load has already failed when the report is asked for; the error must
    // still be raised then.
    std::vector<aio::AnyTask> load = {store.tasks.current_mcp_settings_task};
    co_await aio::wait_all(load);
    bool raised = false;
    try {
      co_await get_mcp_health_report(store);
    } catch (const std::runtime_error& e) {
      // The message is compared so that another runtime_error does not pass for the load's own.
      raised = std::string(e.what()) == "load failed";
    }
    EXPECT_TRUE(raised);
    store.tasks.current_mcp_settings_task = {};  // no task may outlive the loop
  }(store()));
}

// Live MCP peers for the health report (the suite name is this program's own).
using McpHealthPeers = BridgePeers;

TEST_F(McpHealthPeers, HealthReportAsksTheLinkManager) {
  // The record says "pending" while the peer is really connected, so the expected "connected" can
  // come only from the live link and not from the record.
  store().mcp_server_status["sdk"] = {{"discovery", "discovered"}, {"connection", "pending"}};
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    Json got = co_await get_mcp_health_report(store());
    EXPECT_EQ(got["servers"][0]["connection"], "connected");
    // The name of the peer's script must not leak into the report, which would show how the server
    // is started.
    EXPECT_FALSE(got.dump().find("sdk_server.mjs") != std::string::npos);
  });
}

}  // namespace
}  // namespace vilmep::testing
