/*
 * Runs AppMcp through loads, reloads and server discoveries, often against real child processes,
 * and reads the results from the shared SessionStore: the server statuses, the tool registry, the
 * diagnostics and the pending set. A settings file, where a test has one, is written and accepted
 * first; then start_configuration_load begins the load and ensure_mcp_bridge_ready waits for
 * discovery, up to the set limit. After a reload, new and changed servers stay pending until the
 * next such wait. The fixture closes the sessions when a test body ends, failed or not. The last
 * tests call the comparing and reporting steps of a reload directly, without a server.
 */
#include "vilmep/app/terminal_app_mcp.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"

#include "vilmep/app/internal/mcp_reload_steps.hpp"
#include "vilmep/command_handlers/mcp_health.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FakeTerminalApp;
using testing::SessionFixture;
using testing::TempDir;

// The record of a server not yet tried. It has no "error" member, so comparing whole records also
// shows that none was set.
const json::Json kPending = {{"connection", "pending"}, {"discovery", "pending"}};

class AppMcpTest : public ::testing::Test {
 public:
  AppMcpTest() : session_(dir_.path(), &app_), mcp_(app_, session_.store) {
    // HOME points into the temp folder, so user settings looked up there are not those of the
    // person running the tests.
    env_.set("HOME", (dir_ / "home").string());
    fs::create_directories(dir_ / ".vilmep");
    MCPLinkManager::Timing timing;
    // The pause between connection attempts is cut short and kept from growing, so that tests with
    // failing servers stay quick.
    timing.initial_backoff = std::chrono::milliseconds(10);
    timing.max_backoff = std::chrono::milliseconds(10);
    store().mcp_link_manager = std::make_shared<MCPLinkManager>(timing);
    // The project's stdio servers run confined; the scripted ones lie among the peers.
    store().user_settings["confinement"] = test_support::peers_confinement();
    // Readiness waits for every discovery unless a test says otherwise.
    mcp_.set_discovery_wait(std::chrono::minutes(10));
  }

  SessionStore& store() { return session_.store; }

  // Writes the project's MCP settings as a content the user has accepted.
  void write_config_text(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before anything loads it.
    std::ofstream(dir_ / ".vilmep" / "mcp.json") << text;
    // The acceptance is tied to the digest of exactly this text. Without it a load would need the
    // user's yes before starting a server, so a test must write its changes through here and not
    // straight to the file.
    config::apply_setting_change(
        store().user_settings,
        config::mcp_acceptance(dir_.path(), config::mcp_settings_digest(dir_.path(), text)));
  }
  void write_config(const json::Json& servers) {
    write_config_text(json::Json{{"mcpServers", servers}}.dump());
  }

  // A server that appends a line to `log` each time it is started and then exits at once.
  json::Json short_lived(const std::string& log) const {
    // Such a server never speaks the protocol, so its discovery fails, while the log outlives the
    // processes and counts the attempts.
    return {{"command", "/bin/sh"},
            {"args", {"-c", "echo start >> '" + (dir_ / log).string() + "'; exit 3"}}};
  }
  // Counts newlines, one for each start. A log that does not exist reads as empty and gives 0,
  // which is how a test shows that a server was never started.
  int starts(const std::string& log) const {
    std::ifstream in(dir_ / log);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

  // The scripted server; `list` "silent" makes it never answer a tool listing.
  static json::Json raw_server(const std::string& list = "") {
    json::Json definition = {{"command", test_support::node_program()},
                             {"args", {test_support::peer_path("raw_server.mjs")}}};
    if (!list.empty()) definition["env"] = {{"RAW_LIST", list}};
    return definition;
  }

  static json::Json everything() {
    return {{"command", test_support::node_program()},
            {"args", {test_support::everything_server(), "stdio"}}};
  }

  // Runs `body` on a loop, then closes every MCP session whatever the outcome.
  void run(std::function<aio::Awaitable<void>(AppMcpTest&)> body) {
    // self and body are parameters, so they live in the coroutine's frame until it ends; that also
    // keeps alive what a body lambda has captured, such as a server definition used after a
    // co_await.
    aio::run([](AppMcpTest* self,
                std::function<aio::Awaitable<void>(AppMcpTest&)> body) -> aio::Awaitable<void> {
      // A co_await is not allowed inside a catch handler, so the exception is put aside, the
      // sessions are closed, and only then is it thrown again. Otherwise a failed body would skip
      // the close.
      std::exception_ptr failure;
      try {
        co_await body(*self);
      } catch (...) {
        failure = std::current_exception();
      }
      co_await self->mcp_.aclose(std::nullopt);
      if (failure) std::rethrow_exception(failure);
    }(this, std::move(body)));
  }

  // The start-up load followed by the first readiness wait.
  static aio::Awaitable<void> load(AppMcpTest& t) {
    // This call only begins the load; the wait after it covers the reading of the settings as well
    // as the discoveries.
    t.mcp_.start_configuration_load();
    co_await t.mcp_.ensure_mcp_bridge_ready();
  }

  // Order matters: dir_ must exist before session_ uses its path, and mcp_ is declared last so
  // that it is destroyed first, while the app and the store it refers to still exist.
  TempDir dir_;
  testing::ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_;
  AppMcp mcp_;
};

TEST_F(AppMcpTest, StartUpDiscoveryRecordsConnectedAndFailedServersWithSafeTexts) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  // bogus names a file in the temp folder that is never created, so it fails on its own while
  // everything connects.
  write_config(
      {{"everything", everything()}, {"bogus", {{"command", (dir_ / "no-such-server").string()}}}});
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    SessionStore& s = t.store();
    EXPECT_EQ(s.mcp_server_status, json::parse(R"({
                "everything": {"connection": "connected", "discovery": "discovered", "error": ""},
                "bogus": {"connection": "disconnected", "discovery": "failed",
                          "error": "MCP server 'bogus' executable was not found."}})"));
    EXPECT_TRUE(s.mcp_settings_loaded);
    // An ASSERT_ macro leaves by a plain return, which a coroutine may not contain, hence the
    // CO_ASSERT_ form. Here it keeps the loop below from passing on an empty registry.
    CO_ASSERT_TRUE(!s.mcp_tool_registry.empty());
    for (const auto& [alias, entry] : s.mcp_tool_registry.items())
      EXPECT_EQ(entry["server_name"], "everything") << alias;

    // The session discovered at start-up comes back as it is: nothing is listed again.
    const json::Json registry = s.mcp_tool_registry;
    // Comparing pointers shows that the call hands out the session kept from discovery and not a
    // new one for the same server.
    std::shared_ptr<SafeSession> session = co_await t.mcp_.acquire_mcp_session("everything");
    EXPECT_EQ(session, t.mcp_.mcp_server_sessions().at("everything"));
    EXPECT_EQ(s.mcp_tool_registry, registry);

    // A failing server and an unknown name reach the caller with the client's safe text; an
    // unknown name gets no status record.
    const std::vector<std::string> failing = {"bogus", "unknown"};
    // error starts empty in each round, so a call that throws nothing fails the prefix check
    // instead of passing unnoticed.
    for (const std::string& name : failing) {
      std::string error;
      try {
        co_await t.mcp_.acquire_mcp_session(name);
      } catch (const MCPServerError& e) {
        error = e.what();
      }
      EXPECT_THAT(error, ::testing::StartsWith("MCP server '" + name + "'"));
    }
    EXPECT_FALSE(s.mcp_server_status.contains("unknown"));
    EXPECT_EQ(s.mcp_server_status["bogus"]["connection"], "disconnected");
  });
}

// A server that never answers its tool listing fails discovery after the list limit, and the
// servers after it are still discovered.
TEST_F(AppMcpTest, AServerThatNeverListsItsToolsDoesNotHoldUpTheOthers) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  const json::Json silent = {{"command", test_support::node_program()},
                             {"args", {test_support::peer_path("raw_server.mjs")}},
                             {"env", {{"RAW_LIST", "silent"}}}};
  // silent is written first, so if servers were discovered strictly one after the other in file
  // order, it would be the one in the way.
  write_config({{"silent", silent}, {"everything", everything()}});
  MCPLinkManager::Timing timing;
  // Long enough for a server that answers, on a loaded machine too; the silent one never does.
  timing.list_timeout = std::chrono::seconds(3);
  // This replaces the manager made in the constructor, so it must happen before the load. Timings
  // not set here are back at their defaults, the short backoff included.
  store().mcp_link_manager = std::make_shared<MCPLinkManager>(timing);
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    t.mcp_.start_configuration_load();
    // The fixture lets readiness wait for ten minutes; this bound makes a hang fail the test
    // sooner.
    co_await aio::wait_for(t.mcp_.ensure_mcp_bridge_ready(), std::chrono::seconds(120));
    SessionStore& s = t.store();
    EXPECT_EQ(s.mcp_server_status["silent"]["discovery"], "failed");
    // With its cause, which the client words (a listing page that never came is a lost link).
    EXPECT_EQ(s.mcp_server_status["silent"]["error"],
              "Unable to discover tools from this server: MCP server 'silent' disconnected during "
              "an operation; completion is unknown.");
    EXPECT_EQ(
        s.mcp_server_status["everything"],
        json::parse(R"({"connection": "connected", "discovery": "discovered", "error": ""})"));
    CO_ASSERT_TRUE(!s.mcp_tool_registry.empty());
    for (const auto& [alias, entry] : s.mcp_tool_registry.items())
      EXPECT_EQ(entry["server_name"], "everything") << alias;
  });
}

// Servers are discovered independently: while one server never answers its tool listing, the
// other's tools are listed, the readiness wait returns, and the other's session is handed out and
// answers a call; the silent one shows as pending all along.
TEST_F(AppMcpTest, ASilentServerStaysPendingWhileTheOthersAreListedAndCallable) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  write_config({{"silent", raw_server("silent")}, {"healthy", raw_server()}});
  // Readiness stops waiting for silent after this time. With the fixture's ten minutes the wait
  // could outlast the 60 seconds of patience below.
  mcp_.set_discovery_wait(std::chrono::milliseconds(100));
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    SessionStore& s = t.store();
    t.mcp_.start_configuration_load();
    // The record may not exist yet when the polling begins, so its presence is checked before its
    // discovery state is read.
    auto healthy_discovered = [&s] {
      return s.mcp_server_status.contains("healthy") &&
             s.mcp_server_status["healthy"]["discovery"] == "discovered";
    };
    // Waits for the condition and not for a fixed time, so silent is looked at when healthy is
    // known to be done.
    CO_ASSERT_TRUE(co_await test_support::co_eventually(healthy_discovered));
    EXPECT_EQ(s.mcp_server_status["silent"]["discovery"], "pending");

    std::vector<std::string> listed;
    for (const auto& [alias, entry] : s.mcp_tool_registry.items())
      listed.push_back(entry["server_name"].get<std::string>() + "." +
                       entry["tool_name"].get<std::string>());
    EXPECT_THAT(listed, ElementsAre("healthy.a", "healthy.b", "healthy.c"));

    const json::Json report = co_await get_mcp_health_report(s);
    // The report keeps the order of the settings file: silent comes first although healthy sorts
    // before it.
    EXPECT_EQ(report["servers"][0]["name"], "silent");
    EXPECT_EQ(report["servers"][0]["discovery"], "pending");
    EXPECT_EQ(report["servers"][1]["discovery"], "discovered");

    const auto patience = std::chrono::seconds(60);
    co_await aio::wait_for(t.mcp_.ensure_mcp_bridge_ready(), patience);
    std::shared_ptr<SafeSession> session =
        co_await aio::wait_for(t.mcp_.acquire_mcp_session("healthy"), patience);
    json::Json arguments = {{"n", 1}};
    const json::Json result = co_await session->call_tool("echo", std::move(arguments));
    EXPECT_EQ(result["content"][0]["text"], "{\"n\":1}");

    // The short wait ends only the waiting, not the discovery behind it, so silent is still being
    // tried after another server has answered a call.
    EXPECT_TRUE(t.mcp_.discovering("silent"));
    EXPECT_EQ(s.mcp_server_status["silent"]["discovery"], "pending");
  });
}

// A server whose tool listing never ends fails alone, its record naming the bound it went past;
// the other server's tools are listed.
TEST_F(AppMcpTest, AnEndlessListingFailsThatServerAloneNamingItsBound) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  MCPLinkManager::Timing timing;
  // The bound is set low so that the endless listing reaches it quickly; the same 50 appears in
  // the error text below.
  timing.listing.max_pages = 50;
  store().mcp_link_manager = std::make_shared<MCPLinkManager>(timing);
  write_config({{"endless", raw_server("endless")}, {"healthy", raw_server()}});
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    SessionStore& s = t.store();
    // A failed discovery does not mean a lost link: the server kept sending pages, so its
    // connection stays "connected".
    EXPECT_EQ(s.mcp_server_status["endless"],
              json::parse(R"({"connection": "connected", "discovery": "failed", "error":
                "Unable to discover tools from this server: the tools/list listing went past its limit of 50 pages."})"));
    EXPECT_EQ(s.mcp_server_status["healthy"]["discovery"], "discovered");
    // The set folds the several tools of one server into one name, so a single tool registered for
    // endless would already fail the comparison.
    std::set<std::string> servers;
    for (const auto& [alias, entry] : s.mcp_tool_registry.items())
      servers.insert(entry["server_name"].get<std::string>());
    EXPECT_EQ(servers, std::set<std::string>{"healthy"});
  });
}

// A server whose listing comes on one line longer than the client reads fails alone, its record
// naming that bound.
TEST_F(AppMcpTest, AListingPastTheLineBoundNamesTheBound) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  MCPLinkManager::Timing timing;
  // 1024 * 1024 is 1048576 bytes, the "1 MiB" of the error text. The line set up below is about
  // 1200000 bytes, past the bound by roughly 150000.
  timing.stdio_max_line_bytes = 1024 * 1024;
  store().mcp_link_manager = std::make_shared<MCPLinkManager>(timing);
  json::Json wide = raw_server("wide");
  wide["env"]["RAW_WIDE_COUNT"] = "400000";  // about 1.2 MB on one line
  write_config({{"wide", wide}, {"healthy", raw_server()}});
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    SessionStore& s = t.store();
    EXPECT_EQ(s.mcp_server_status["wide"]["error"],
              "Unable to discover tools from this server: MCP server 'wide' sent a message line "
              "longer than the 1 MiB vilmep reads.");
    EXPECT_EQ(s.mcp_server_status["healthy"]["discovery"], "discovered");
  });
}

// A server that never answers initialize holds up the readiness wait no longer than one that
// never answers its listing would: at start-up and again after a reload that changes it.
TEST_F(AppMcpTest, AServerSilentOnInitializeHoldsUpNoOneBeyondTheShortWait) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  json::Json mute = raw_server();
  mute["env"] = {{"RAW_INIT", "silent"}};
  write_config({{"mute", mute}, {"healthy", raw_server()}});
  // mute never gets past initialize, so a readiness wait runs its full 200 milliseconds. That
  // happens once at start-up and once after the reload, each time well inside the 5 seconds of
  // patience.
  mcp_.set_discovery_wait(std::chrono::milliseconds(200));
  run([mute](AppMcpTest& t) -> aio::Awaitable<void> {
    // Far shorter than the client's three initialization attempts of ten seconds each.
    const auto patience = std::chrono::seconds(5);
    t.mcp_.start_configuration_load();
    co_await aio::wait_for(t.mcp_.ensure_mcp_bridge_ready(), patience);
    EXPECT_TRUE(t.mcp_.discovering("mute"));

    json::Json changed = mute;
    // A new value in env is enough to make the definition differ, so the reload takes mute as
    // changed, while healthy is written the same as before and is not.
    changed["env"]["RAW_CHANGED"] = "1";
    t.write_config({{"mute", changed}, {"healthy", raw_server()}});
    co_await t.mcp_.reload_mcp_configuration();
    co_await aio::wait_for(t.mcp_.ensure_mcp_bridge_ready(), patience);
    EXPECT_TRUE(t.mcp_.discovering("mute"));
    std::shared_ptr<SafeSession> session =
        co_await aio::wait_for(t.mcp_.acquire_mcp_session("healthy"), std::chrono::seconds(60));
    json::Json arguments = {{"n", 2}};
    const json::Json result = co_await session->call_tool("echo", std::move(arguments));
    EXPECT_EQ(result["content"][0]["text"], "{\"n\":2}");
  });
}

// The reset action stops the discoveries still running; their servers keep their records.
TEST_F(AppMcpTest, StoppingDiscoveriesCancelsTheRunningOnes) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  write_config({{"silent", raw_server("silent")}});
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    t.mcp_.start_configuration_load();
    // The stop should hit a discovery that is under way: once the link is up, silent is stuck in
    // its tool listing and stays there.
    CO_ASSERT_TRUE(co_await test_support::co_eventually([&t] {
      return t.store().mcp_server_status.contains("silent") &&
             t.store().mcp_server_status["silent"]["connection"] == "connected";
    }));
    EXPECT_TRUE(t.mcp_.discovering("silent"));
    // The result says whether there was anything to stop. A cancelled task ends only when it next
    // gets its turn, so the test waits for discovering to turn false before it asks again, and the
    // second call then returns false.
    EXPECT_TRUE(t.mcp_.stop_discoveries());
    CO_ASSERT_TRUE(
        co_await test_support::co_eventually([&t] { return !t.mcp_.discovering("silent"); }));
    EXPECT_FALSE(t.mcp_.stop_discoveries());
    // A cancelled discovery is not a failed one: the record keeps "pending" and gets no error.
    EXPECT_EQ(t.store().mcp_server_status["silent"]["discovery"], "pending");
  });
}

TEST_F(AppMcpTest, MissingConfigurationLoadsEmptyAndReadinessReturnsAtOnce) {
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    // load has already waited once. With no server in the settings this second wait has nothing to
    // discover and must return as well.
    co_await t.mcp_.ensure_mcp_bridge_ready();
    EXPECT_TRUE(t.store().mcp_settings_loaded);
    EXPECT_TRUE(t.store().mcp_servers.empty());
    EXPECT_TRUE(t.store().mcp_server_status.empty());
    EXPECT_TRUE(t.store().mcp_diagnostics.empty());
  });
}

// Definitions left out of the configuration are named on the screen at start, not only in
// /mcp list.
TEST_F(AppMcpTest, InvalidDefinitionsAreNamedAtStart) {
  // bad has neither a command nor a url, and worse has a url that is not HTTP. good is valid, so
  // the two diagnostics expected below belong to the other two.
  write_config_text(R"({"mcpServers": {"good": {"command": "true"}, "bad": {"args": []},
                                        "worse": {"url": "ftp://x"}}})");
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    CO_ASSERT_EQ(t.store().mcp_diagnostics.size(), 2u);
    std::vector<testing::Printed> named;
    for (const std::string& diagnostic : t.store().mcp_diagnostics)
      named.push_back({"\n" + diagnostic, "yellow"});
    // Comparing the whole of printed also rules out a diagnostic shown twice and any other output
    // at start.
    EXPECT_EQ(t.app_.printed, named);
  });
}

TEST_F(AppMcpTest, ReloadAddingTwoServersLeavesThemPending) {
  // Starting from an empty set of servers means that both names can only count as added.
  write_config(json::Json::object());
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    t.write_config({{"beta", t.short_lived("beta.log")}, {"alpha", t.short_lived("alpha.log")}});
    std::vector<std::string> report = co_await t.mcp_.reload_mcp_configuration();
    // The report sorts the names: alpha comes first although beta is written first in the file.
    EXPECT_THAT(report, ElementsAre("MCP configuration reloaded.", "Added: alpha, beta",
                                    "Removed: none", "Changed: none",
                                    "New and changed servers will connect when MCP tools are next "
                                    "needed."));
    SessionStore& s = t.store();
    EXPECT_EQ(s.mcp_server_status["alpha"], kPending);
    EXPECT_EQ(s.mcp_server_status["beta"], kPending);
    EXPECT_EQ(s.mcp_pending_servers, (std::set<std::string>{"alpha", "beta"}));
    // A reload only marks the servers as pending; their processes do not run before something
    // waits for readiness.
    EXPECT_EQ(t.starts("alpha.log") + t.starts("beta.log"), 0);

    // An unchanged file changes nothing and reports no pending line.
    report = co_await t.mcp_.reload_mcp_configuration();
    // The line about connecting later is gone although alpha and beta are still pending: it
    // depends on what this reload added or changed, not on what is left from the one before.
    EXPECT_THAT(report, ElementsAre("MCP configuration reloaded.", "Added: none", "Removed: none",
                                    "Changed: none"));
  });
}

TEST_F(AppMcpTest, MalformedConfigurationAtReloadChangesNothing) {
  write_config({{"gamma", short_lived("gamma.log")}});
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    SessionStore& s = t.store();
    // These are copies, not references, so the state before the bad reload can be compared with
    // the state after it.
    const json::Json servers = s.mcp_servers;
    const json::Json statuses = s.mcp_server_status;
    const int gamma_starts = t.starts("gamma.log");
    // The text breaks off inside the servers object. write_config_text still records it as
    // accepted, so a missing yes cannot be the reason for the failure.
    t.write_config_text("{\"mcpServers\": {");
    std::vector<std::string> report = co_await t.mcp_.reload_mcp_configuration();
    // report[0] and report[1] are read below, so a shorter report must end the test here.
    CO_ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0],
              "Failure: Configuration was not applied because .vilmep/mcp.json could not be read "
              "or parsed.");
    EXPECT_THAT(report[1], ::testing::StartsWith(".vilmep/mcp.json contains malformed JSON"));
    EXPECT_EQ(s.mcp_servers, servers);
    EXPECT_EQ(s.mcp_server_status, statuses);
    // The parse error is told in the report only. The stored diagnostics go with the configuration
    // in force, which is still the earlier, valid one.
    EXPECT_TRUE(s.mcp_diagnostics.empty());
    EXPECT_TRUE(s.mcp_pending_servers.empty());
    EXPECT_EQ(t.starts("gamma.log"), gamma_starts);
  });
}

TEST_F(AppMcpTest, ConcurrentReadinessWaitsDiscoverEachPendingServerOnce) {
  write_config(json::Json::object());
  run([](AppMcpTest& t) -> aio::Awaitable<void> {
    co_await load(t);
    // How many starts one discovery of a failing server makes.
    t.write_config({{"gamma", t.short_lived("gamma.log")}});
    co_await t.mcp_.reload_mcp_configuration();
    co_await t.mcp_.ensure_mcp_bridge_ready();
    // A failing server may be started more than once in one discovery, so the number is measured
    // with gamma and not written down as a constant.
    const int per_discovery = t.starts("gamma.log");
    CO_ASSERT_TRUE(per_discovery >= 1);

    // gamma keeps its definition, so only alpha and beta are new and wait to be discovered.
    t.write_config({{"gamma", t.short_lived("gamma.log")},
                    {"alpha", t.short_lived("alpha.log")},
                    {"beta", t.short_lived("beta.log")}});
    co_await t.mcp_.reload_mcp_configuration();
    // Both tasks exist before either is awaited, so the two waits overlap. If each made its own
    // discovery, the logs would show twice per_discovery.
    aio::Task<> first = aio::spawn(t.mcp_.ensure_mcp_bridge_ready(), "first");
    aio::Task<> second = aio::spawn(t.mcp_.ensure_mcp_bridge_ready(), "second");
    co_await first;
    co_await second;

    EXPECT_EQ(t.starts("alpha.log"), per_discovery);
    EXPECT_EQ(t.starts("beta.log"), per_discovery);
    // A server leaves the pending set once it has been tried, even when the attempt failed;
    // otherwise the next wait would start it all over again.
    EXPECT_TRUE(t.store().mcp_pending_servers.empty());
    const std::vector<std::string> added = {"alpha", "beta"};
    for (const std::string& name : added) {
      const json::Json& record = t.store().mcp_server_status[name];
      EXPECT_EQ(record["connection"], "disconnected") << name;
      EXPECT_EQ(record["discovery"], "failed") << name;
      EXPECT_THAT(record["error"].get<std::string>(),
                  ::testing::StartsWith("MCP server '" + name + "'"));
    }
  });
}

TEST(AppMcpChanges, DefinitionsCompareByValue) {
  const json::Json base =
      json::parse(R"({"command": "x", "args": ["a", "b"], "env": {"K": "1", "L": "2"}})");
  struct Case {
    const char* current;
    std::set<std::string> added, removed, changed;
  };
  // The order of object members does not matter, the order of list items does: swapped env keys
  // are no change, swapped args are one. A server renamed from s to t counts as one added and one
  // removed.
  const Case cases[] = {
      {R"({"s": {"env": {"L": "2", "K": "1"}, "args": ["a", "b"], "command": "x"}})", {}, {}, {}},
      {R"({"s": {"command": "x", "args": ["b", "a"], "env": {"K": "1", "L": "2"}}})",
       {},
       {},
       {"s"}},
      {R"({"s": {"command": "x", "args": ["a", "b"], "env": {"K": "1"}}})", {}, {}, {"s"}},
      {R"({"t": {"command": "x"}})", {"t"}, {"s"}, {}},
      {R"({})", {}, {"s"}, {}},
  };
  for (const Case& c : cases) {
    McpServerChanges changes = _mcp_server_changes(json::Json{{"s", base}}, json::parse(c.current));
    EXPECT_EQ(changes.added, c.added) << c.current;
    EXPECT_EQ(changes.removed, c.removed) << c.current;
    EXPECT_EQ(changes.changed, c.changed) << c.current;
  }
}

TEST(AppMcpChanges, ReportListsFailuresAndDiagnosticsByPrefix) {
  // The arguments are the added, removed and changed names, the diagnostics, and the servers that
  // could not be closed. c is in two of them: its definition changed and its old session did not
  // close.
  std::vector<std::string> report = _mcp_reload_report(
      {}, {"b", "a"}, {"c"}, {"MCP server 'x' is invalid: no command.", "Variable FOO is unset."},
      {"c"});
  // The diagnostic that begins with "MCP server" becomes a Failure line, the other one a
  // Configuration warning. Failures to close come before both, and the final line is there because
  // c has to connect again.
  EXPECT_THAT(report, ElementsAre("MCP configuration reloaded.", "Added: none", "Removed: a, b",
                                  "Changed: c", "Failure: Unable to close MCP server c.",
                                  "Failure: MCP server 'x' is invalid: no command.",
                                  "Configuration warning: Variable FOO is unset.",
                                  "New and changed servers will connect when MCP tools are next "
                                  "needed."));
}

TEST(AppMcpChanges, ReportShowsServerNamesQuotedWhenTheyWouldNotShowAsTheyAre) {
  // Printed as they are, the first name would add a false "Removed" line to the report, U+202E
  // would reverse the direction of the text after it, and the escape sequence would clear the
  // screen. ok holds nothing of the kind and stays unquoted.
  std::vector<std::string> report =
      _mcp_reload_report({"a\nRemoved: none"}, {"ok", "x\u202e"}, {"\x1b[2Jc"}, {}, {});
  EXPECT_THAT(report, ElementsAre("MCP configuration reloaded.", "Added: 'a\\nRemoved: none'",
                                  "Removed: ok, 'x\\u202e'", "Changed: '\\x1b[2Jc'",
                                  "New and changed servers will connect when MCP tools are next "
                                  "needed."));
}

TEST(AppMcpChanges, FatalDiagnosticsAreTheWholeFileOnes) {
  struct Case {
    std::vector<std::string> diagnostics;
    bool fatal;
  };
  // One entry about the whole file is enough, even after a harmless one. The match is made at the
  // start of the text: the last case has a space in front of an otherwise fatal wording and is not
  // fatal.
  const Case cases[] = {
      {{}, false},
      {{"MCP server 'x' is invalid: no command."}, false},
      {{"Unable to read .vilmep/mcp.json: permission denied."}, true},
      {{"MCP server 'x' is invalid.", ".vilmep/mcp.json contains malformed JSON."}, true},
      {{".vilmep/mcp.json must contain a JSON object."}, true},
      {{"The 'mcpServers' value in .vilmep/mcp.json must be an object."}, true},
      {{" .vilmep/mcp.json contains malformed JSON"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_has_fatal_mcp_diagnostic(c.diagnostics), c.fatal)
        << ::testing::PrintToString(c.diagnostics);
}

}  // namespace
}  // namespace vilmep
