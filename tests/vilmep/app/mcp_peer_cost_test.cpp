// What costly MCP servers cost the program: one whose listing holds a tool with eleven million
// empty strings, and one that floods 50 MB of log notifications, beside a healthy one. The
// program's memory stays bounded, the healthy server's tools are listed, and /mcp list answers.
// The peak memory and the times are printed for the record; only memory is asserted, generously
// (a loaded machine makes any time meaningless as a bound).
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/command_handlers/mcp_health.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

json::Json raw_server(const json::Json& env) {
  return {{"command", test_support::node_program()},
          {"args", {test_support::peer_path("raw_server.mjs")}},
          {"env", env}};
}

// Loads `servers` as an accepted configuration; as soon as the healthy server is discovered, calls
// its tool 20 times (what a goal does, while the others are still being read); then waits for
// every discovery and answers the health report (what /mcp list prints), with the times taken.
struct Outcome {
  json::Json report;
  std::chrono::milliseconds took;
  std::chrono::milliseconds calls;
};

constexpr int kCalls = 20;

Outcome load_and_list(const json::Json& servers) {
  TempDir dir;
  testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  testing::FakeTerminalApp app;
  testing::SessionFixture session(dir.path(), &app);
  const std::string text = json::Json{{"mcpServers", servers}}.dump();
  testing::write_file(dir / ".vilmep" / "mcp.json", text);
  config::apply_setting_change(
      session.store.user_settings,
      config::mcp_acceptance(dir.path(), config::mcp_settings_digest(dir.path(), text)));
  session.store.user_settings["confinement"] = test_support::peers_confinement();
  session.store.mcp_link_manager = std::make_shared<MCPLinkManager>();
  AppMcp mcp(app, session.store);
  mcp.set_discovery_wait(std::chrono::minutes(10));
  return aio::run([](AppMcp& mcp, SessionStore& store) -> aio::Awaitable<Outcome> {
    const auto start = Clock::now();
    Outcome outcome;
    std::exception_ptr failure;
    try {
      mcp.start_configuration_load();
      std::shared_ptr<SafeSession> healthy = co_await mcp.acquire_mcp_session("healthy");
      const auto calls_start = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        json::Json arguments = {{"n", i}};
        co_await healthy->call_tool("echo", std::move(arguments));
      }
      outcome.calls =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calls_start);
      co_await mcp.ensure_mcp_bridge_ready();
      outcome.report = co_await get_mcp_health_report(store);
    } catch (...) {
      failure = std::current_exception();
    }
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    co_await mcp.aclose(std::nullopt);
    if (failure) std::rethrow_exception(failure);
    co_return outcome;
  }(mcp, session.store));
}

json::Json server_entry(const json::Json& report, const std::string& name) {
  for (const json::Json& entry : report["servers"])
    if (entry["name"] == name) return entry;
  return nullptr;
}

TEST(McpPeerCost, CostlyServersStayWithinBoundedMemoryAndTheHealthyOneIsListed) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  const long rss_start = peak_rss_mib();
  const Outcome alone = load_and_list({{"healthy", raw_server(json::Json::object())}});
  const long rss_alone = peak_rss_mib();

  const Outcome costly = load_and_list({{"wide", raw_server({{"RAW_LIST", "wide"}})},
                                        {"chatty", raw_server({{"RAW_FLOOD_MB", "50"}})},
                                        {"healthy", raw_server(json::Json::object())}});
  const long rss_costly = peak_rss_mib();

  std::cout << "healthy alone: " << kCalls << " calls in " << alone.calls.count()
            << " ms, /mcp list after " << alone.took.count() << " ms, peak RSS " << rss_alone
            << " MiB (from " << rss_start << ")\n"
            << "with the wide and the flooding server: " << kCalls << " calls in "
            << costly.calls.count() << " ms, /mcp list after " << costly.took.count()
            << " ms, peak RSS " << rss_costly << " MiB\n";
  ::testing::Test::RecordProperty("calls_ms_alone", std::to_string(alone.calls.count()));
  ::testing::Test::RecordProperty("calls_ms_costly", std::to_string(costly.calls.count()));
  ::testing::Test::RecordProperty("list_ms_alone", std::to_string(alone.took.count()));
  ::testing::Test::RecordProperty("list_ms_costly", std::to_string(costly.took.count()));
  ::testing::Test::RecordProperty("peak_rss_mib_costly", std::to_string(rss_costly));

  EXPECT_EQ(server_entry(costly.report, "healthy")["discovery"], "discovered");
  EXPECT_EQ(server_entry(costly.report, "chatty")["discovery"], "discovered")
      << "a flood of notifications is skipped, not fatal";
  EXPECT_EQ(server_entry(costly.report, "wide")["discovery"], "failed");
  // Eleven million values would take gigabytes; the bound keeps the growth to a small share.
  EXPECT_LT(rss_costly - rss_alone, 1024) << "MiB";
}

}  // namespace
}  // namespace vilmep
