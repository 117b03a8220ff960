#include "vilmep/mcp/mcp_link.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"

#include "vilmep/mcp/mcp_link_internal.hpp"

#include "tests/support/background_process.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/process_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vilmep::Json;
using vilmep::MCPLinkManager;
using vilmep::MCPServerError;
using vilmep::SafeSession;
using Clock = std::chrono::steady_clock;

// Keeps the lines logged to "vilmep.mcp_link".
class Capture : public logging::Handler {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool saw(const std::string& text) {
    for (const std::string& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 protected:
  void emit(const std::string& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The MCPServerError text of `call`, or "" when it succeeds.
template <class T>
aio::Awaitable<std::string> failure_of(aio::Awaitable<T> call) {
  try {
    co_await std::move(call);
  } catch (const MCPServerError& e) {
    co_return e.what();
  }
  co_return "";
}

// Lists the everything server's tools page by page, echoes `message` and reads a resource.
aio::Awaitable<void> use_everything(SafeSession& session, std::string message) {
  std::vector<std::string> names = co_await test_support::all_tool_names(session);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  Json args = {{"message", message}};
  Json echoed = co_await session.call_tool("echo", args);
  EXPECT_EQ(echoed["content"][0]["text"], "Echo: " + message);
  Json resources = co_await session.list_resources();
  std::string uri = resources["resources"][0]["uri"];
  Json read = co_await session.read_resource(uri);
  EXPECT_EQ(read["contents"][0]["uri"], uri);
}

// A call on the lost session `lost` fails with "completion is unknown.", the server is then
// "not connected", and the next get_session answers a new session.
aio::Awaitable<std::shared_ptr<SafeSession>> expect_restart(MCPLinkManager& m,
                                                            const std::string& name,
                                                            std::shared_ptr<SafeSession> lost,
                                                            Json definition) {
  Json args = {{"message", "lost"}};
  EXPECT_EQ(co_await failure_of(lost->call_tool("echo", args)),
            "MCP server '" + name + "' disconnected during an operation; completion is unknown.");
  EXPECT_EQ(m.get_server_status(name), "not connected");
  std::shared_ptr<SafeSession> again = co_await m.get_session(name, definition);
  EXPECT_NE(again, lost);
  co_return again;
}

// Waits (on the loop) until the server's status is `status`.
aio::Awaitable<::testing::AssertionResult> status_becomes(MCPLinkManager& manager, std::string name,
                                                          std::string status) {
  auto reached = [&manager, name, status] { return manager.get_server_status(name) == status; };
  ::testing::AssertionResult result = co_await test_support::co_eventually(reached);
  if (!result) result << "; '" << name << "' is still " << manager.get_server_status(name);
  co_return result;
}

class McpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    VILMEP_SKIP_WITHOUT_MCP_PEERS();
    dir_ = fs::path(::testing::TempDir()) /
           ("mcp-link-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    start_log_ = (dir_ / "started.log").string();
    capture_ = std::make_shared<Capture>();
    logging::get_logger("vilmep.mcp_link").add_handler(capture_);
    logging::get_logger("vilmep.mcp_link").set_level(logging::kDebug);
  }
  void TearDown() override {
    if (capture_) logging::get_logger("vilmep.mcp_link").remove_handler(capture_);
    for (pid_t pid : started())
      EXPECT_TRUE(test_support::dies_within(pid, 2s)) << "process " << pid << " was left running";
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A standard input/output definition of the SDK peer with `env` set.
  Json sdk_peer(Json env = Json::object()) const {
    env["PEER_START_LOG"] = start_log_;
    return {{"type", "stdio"},
            {"command", test_support::node_program()},
            {"args", {test_support::peer_path("sdk_server.mjs")}},
            {"env", env}};
  }

  // The everything server over standard input/output, logging its pid when it starts.
  Json everything_stdio() const {
    std::string script = "echo $$ >> '" + start_log_ + "'; exec '" + test_support::node_program() +
                         "' '" + test_support::everything_server() + "' stdio";
    return {{"type", "stdio"}, {"command", "/bin/sh"}, {"args", {"-c", script}}};
  }

  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    std::ifstream in(start_log_);
    for (pid_t pid; in >> pid;)
      pids.push_back(pid);
    return pids;
  }

  // Limits that a server starting slowly on a loaded machine stays within.
  static MCPLinkManager::Timing patient() {
    MCPLinkManager::Timing timing;
    timing.connection_timeout = timing.initialization_timeout = 120s;
    return timing;
  }

  // Runs `body` with a manager, which is closed afterwards whatever happened.
  template <class Body>
  void with_manager(MCPLinkManager::Timing timing, Body body) {
    aio::run([](MCPLinkManager::Timing timing, Body body) -> aio::Awaitable<void> {
      MCPLinkManager manager(timing);
      std::exception_ptr failure;
      try {
        co_await body(manager);
      } catch (...) {
        failure = std::current_exception();
      }
      co_await manager.aclose();
      if (failure) std::rethrow_exception(failure);
    }(timing, std::move(body)));
  }

  fs::path dir_;
  std::string start_log_;
  std::shared_ptr<Capture> capture_;
};

// Two callers share one start; tools, pages and resources work; a killed server fails the next
// call with "completion is unknown." and the next get_session starts it again.
TEST_F(McpLink, EverythingServerOverStdio) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = everything_stdio();
    auto first = aio::spawn(m.get_session("everything", definition));
    auto second = aio::spawn(m.get_session("everything", definition));
    co_await aio::yield_now();
    EXPECT_EQ(m.get_server_status("everything"), "connecting");
    std::shared_ptr<SafeSession> a = co_await first;
    std::shared_ptr<SafeSession> b = co_await second;
    EXPECT_EQ(a, b);
    EXPECT_EQ(started().size(), 1u);
    EXPECT_EQ(m.get_server_status("everything"), "connected");

    co_await use_everything(*a, "hi");

    ::kill(started().at(0), SIGKILL);
    std::shared_ptr<SafeSession> again = co_await expect_restart(m, "everything", a, definition);
    EXPECT_EQ(started().size(), 2u);
    co_await use_everything(*again, "again");
  });
}

TEST_F(McpLink, EverythingServerOverStreamableHttp) {
  int port = test_support::free_port();
  std::vector<std::string> argv = {test_support::node_program(), test_support::everything_server(),
                                   "streamableHttp"};
  auto server = std::make_unique<test_support::BackgroundProcess>(
      argv, std::vector<std::pair<std::string, std::string>>{{"PORT", std::to_string(port)}});
  ASSERT_TRUE(test_support::wait_for_port(port));
  Json definition = {{"type", "http"},
                     {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                     {"headers", {{"X-Test", "1"}}}};
  with_manager(patient(), [&](MCPLinkManager& m) -> aio::Awaitable<void> {
    auto first = aio::spawn(m.get_session("web", definition));
    auto second = aio::spawn(m.get_session("web", definition));
    std::shared_ptr<SafeSession> a = co_await first;
    std::shared_ptr<SafeSession> b = co_await second;
    EXPECT_EQ(a, b);
    co_await use_everything(*a, "web");

    server->kill();
    Json args = {{"message", "web"}};
    EXPECT_EQ(co_await failure_of(a->call_tool("echo", args)),
              "MCP server 'web' disconnected during an operation; completion is unknown.");
    EXPECT_EQ(m.get_server_status("web"), "not connected");
    server = std::make_unique<test_support::BackgroundProcess>(
        argv, std::vector<std::pair<std::string, std::string>>{{"PORT", std::to_string(port)}});
    EXPECT_TRUE(test_support::wait_for_port(port));
    std::shared_ptr<SafeSession> again = co_await m.get_session("web", definition);
    EXPECT_NE(again, a);
    co_await use_everything(*again, "web again");
  });
}

TEST_F(McpLink, ToolPagesFollowTheServersCursors) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    std::shared_ptr<SafeSession> s = co_await m.get_session("peer", sdk_peer());
    std::vector<std::string> names = co_await test_support::all_tool_names(*s);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "page1-tool", "page2-tool", "page3-tool"}));
    // A failure that leaves the connection alone keeps the session.
    EXPECT_EQ(co_await failure_of(s->read_resource("peer://greeting")), "");
    co_await m.close_server("peer");
    EXPECT_EQ(m.get_server_status("peer"), "not connected");
  });
}

TEST_F(McpLink, AMissingExecutableIsReportedAtOnce) {
  MCPLinkManager::Timing timing;
  timing.initial_backoff = timing.max_backoff = 60s;  // a retry would stand out, however loaded
  with_manager(timing, [](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = {{"type", "stdio"}, {"command", "vilmep-no-such-mcp-server"}};
    auto started_at = Clock::now();
    EXPECT_EQ(co_await failure_of(m.get_session("gone", definition)),
              "MCP server 'gone' executable was not found.");
    EXPECT_LT(Clock::now() - started_at, 30s) << "a missing executable was retried";
    EXPECT_EQ(m.get_server_status("gone"), "not connected");
  });
}

TEST_F(McpLink, ARejectedAuthenticationIsNotRetried) {
  std::atomic<int> posts = 0;
  test_support::HttpTestServer stub;  // after `posts`: stopped before it goes
  stub.server().Post("/mcp", [&posts](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 401;
  });
  stub.start();
  with_manager(patient(), [&](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = {{"type", "http"}, {"url", stub.url("/mcp")}};
    EXPECT_EQ(co_await failure_of(m.get_session("secured", definition)),
              "MCP server 'secured' rejected authentication.");
  });
  EXPECT_EQ(posts, 1);
}

// Answers a stub server's initialize request, or says whether `body` is none.
bool answer_initialize(const Json& body, httplib::Response& res) {
  if (body.value("method", "") != "initialize") return false;
  Json result = {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"serverInfo", {{"name", "stub"}, {"version", "1"}}}};
  res.set_content(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}.dump(),
                  "application/json");
  return true;
}

// A call the server received and answered with a head larger than the client reads may have
// run: its completion is unknown, not a server that could not be reached.
TEST_F(McpLink, ACallWhoseAnswerCannotBeReadHasAnUnknownCompletion) {
  std::atomic<int> calls = 0;
  test_support::HttpTestServer stub;  // after `calls`: stopped before it goes
  stub.server().Post("/mcp", [&calls](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body);
    if (answer_initialize(body, res)) return;
    if (!body.contains("id")) {
      res.status = 202;
      return;
    }
    ++calls;
    res.set_header("X-Padding", std::string(8 * 1024 * 1024, 'x'));
    Json result = {{"content", Json::array()}};
    res.set_content(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}.dump(),
                    "application/json");
  });
  stub.start();
  with_manager(patient(), [&](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = {{"type", "http"}, {"url", stub.url("/mcp")}};
    std::shared_ptr<SafeSession> s = co_await m.get_session("big", definition);
    Json args = Json::object();
    EXPECT_EQ(co_await failure_of(s->call_tool("echo", args)),
              "MCP server 'big' disconnected during an operation; completion is unknown.");
  });
  EXPECT_EQ(calls, 1);
}

// A tool listing that never ends, from a server that stays silent or one that keeps the event
// stream of its answer alive with comments, fails after the list limit and drops the session.
TEST_F(McpLink, AToolListingThatNeverEndsFailsAfterTheListLimit) {
  std::atomic<bool> stopping = false;
  test_support::HttpTestServer stub;  // after `stopping`: stopped before it goes
  stub.server().Post("/mcp", [&stopping](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body);
    if (answer_initialize(body, res)) return;
    if (!body.contains("id")) {
      res.status = 202;
    } else {
      res.set_chunked_content_provider("text/event-stream",
                                       [&stopping](std::size_t, httplib::DataSink& sink) {
                                         while (!stopping && sink.write(": alive\n\n", 9))
                                           std::this_thread::sleep_for(20ms);
                                         return false;
                                       });
    }
  });
  stub.start();
  const std::pair<std::string, Json> servers[] = {
      {"silent",
       {{"type", "stdio"},
        {"command", test_support::node_program()},
        {"args", {test_support::peer_path("raw_server.mjs")}},
        {"env", {{"RAW_LIST", "silent"}}}}},
      {"commenting", {{"type", "http"}, {"url", stub.url("/mcp")}}}};
  MCPLinkManager::Timing timing = patient();
  timing.list_timeout = 200ms;
  with_manager(timing, [&](MCPLinkManager& m) -> aio::Awaitable<void> {
    for (const auto& [name, definition] : servers) {
      SCOPED_TRACE(name);
      std::shared_ptr<SafeSession> s = co_await m.get_session(name, definition);
      std::string failure = co_await failure_of(aio::wait_for(s->list_tools(), 120s));
      EXPECT_EQ(failure, "MCP server '" + name +
                             "' disconnected during an operation; completion is unknown.");
      EXPECT_EQ(m.get_server_status(name), "not connected");
    }
  });
  stopping = true;
}

TEST_F(McpLink, ASlowInitializationIsTriedThreeTimesThenTimesOut) {
  MCPLinkManager::Timing timing;
  timing.initialization_timeout = 300ms;
  // Each server records its start before it ends at the end of its input, however long node
  // takes to start; the close limit is only a bound.
  timing.stdio_close_timeout = 60s;
  with_manager(timing, [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json slow = sdk_peer({{"PEER_INIT_DELAY_MS", "100000"}, {"PEER_EXIT_AT_EOF", "1"}});
    auto started_at = Clock::now();
    EXPECT_EQ(co_await failure_of(m.get_session("slow", slow)),
              "MCP server 'slow' connection timed out.");
    // Three attempts of 0.3 s and back-offs of 0.25 s and 0.5 s.
    EXPECT_GE(Clock::now() - started_at, 1650ms);
    EXPECT_EQ(started().size(), 3u);
    EXPECT_EQ(m.get_server_status("slow"), "not connected");
  });
}

TEST_F(McpLink, AServerThatCrashesAfterInitializationIsStartedAgain) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = sdk_peer({{"PEER_EXIT_AFTER_INIT_MS", "200"}});
    std::shared_ptr<SafeSession> s = co_await m.get_session("crashy", definition);
    EXPECT_TRUE(co_await status_becomes(m, "crashy", "disconnected"));
    co_await expect_restart(m, "crashy", s, definition);
    EXPECT_EQ(started().size(), 2u);
  });
}

TEST_F(McpLink, AServerIgnoringSigtermIsKilledWithItsChildren) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = sdk_peer({{"PEER_IGNORE_TERM", "1"}});
    co_await m.get_session("stubborn", definition);
    EXPECT_EQ(started().size(), 2u);  // the server and its helper
    auto started_at = Clock::now();
    EXPECT_TRUE(co_await m.close_server("stubborn")) << "its end was not seen";
    EXPECT_LT(Clock::now() - started_at, 5500ms);
    // Seen ended: none of them runs any more.
    for (pid_t pid : started())
      EXPECT_TRUE(test_support::is_dead(pid)) << pid;
    EXPECT_EQ(m.get_server_status("stubborn"), "not connected");
  });
  EXPECT_FALSE(capture_->saw("cleanup exceeded its deadline"));
}

TEST_F(McpLink, ShutdownWithoutTimeKillsEveryServer) {
  Json stubborn = sdk_peer({{"PEER_IGNORE_TERM", "1"}});
  Json plain = sdk_peer();
  aio::run([](Json stubborn, Json plain) -> aio::Awaitable<void> {
    MCPLinkManager m(patient());
    co_await m.get_session("one", stubborn);
    co_await m.get_session("two", plain);
    co_await m.aclose(std::chrono::seconds(0));
    EXPECT_EQ(m.get_server_status("one"), "not connected");
    EXPECT_EQ(co_await failure_of(m.get_session("three", plain)),
              "MCP server 'three' manager is closed.");
    co_await m.aclose();  // a second close is harmless
  }(stubborn, plain));
  EXPECT_TRUE(capture_->saw("MCP shutdown reached its overall cleanup deadline."));
}

TEST_F(McpLink, CancellingTheOnlyWaiterAbandonsTheStart) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json slow = sdk_peer({{"PEER_INIT_DELAY_MS", "10000"}});
    auto waiter = aio::spawn(m.get_session("slow", slow));
    CO_ASSERT_TRUE(co_await test_support::co_eventually([this] { return !started().empty(); }));
    EXPECT_EQ(m.get_server_status("slow"), "connecting");
    waiter.cancel();
    EXPECT_THROW(co_await waiter, aio::Cancelled);
    EXPECT_EQ(m.get_server_status("slow"), "not connected");
    EXPECT_TRUE(test_support::is_dead(started().at(0)));
  });
}

TEST_F(McpLink, ClosingAServerThatIsStillStartingCancelsTheStart) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json slow = sdk_peer({{"PEER_INIT_DELAY_MS", "10000"}});
    auto waiter = aio::spawn(failure_of(m.get_session("slow", slow)));
    CO_ASSERT_TRUE(co_await test_support::co_eventually([this] { return !started().empty(); }));
    co_await m.close_server("slow");
    EXPECT_EQ(co_await waiter, "MCP server 'slow' startup was cancelled.");
    EXPECT_EQ(m.get_server_status("slow"), "not connected");
  });
}

// Closes `name` as soon as it is "connecting", before its owner task has taken a step.
aio::Awaitable<void> close_when_connecting(MCPLinkManager& m, std::string name) {
  EXPECT_EQ(m.get_server_status(name), "connecting");
  co_await m.close_server(name);
}

// An owner task stopped before its first step still answers the waiters of its start-up.
TEST_F(McpLink, ClosingAServerBeforeItsStartRanAnswersItsWaiter) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    // The loop runs tasks in the order they were started: the waiter creates the entry, then the
    // closer stops it before the owner task it scheduled has run.
    auto waiter = aio::spawn(failure_of(m.get_session("early", sdk_peer())));
    auto closer = aio::spawn(close_when_connecting(m, "early"));
    co_await closer;
    std::string failure = "no answer";
    try {
      failure = co_await aio::wait_for(waiter, 2s);
    } catch (const aio::TimeoutError&) {
      waiter.cancel();
    }
    EXPECT_EQ(failure, "MCP server 'early' startup was cancelled.");
    EXPECT_EQ(m.get_server_status("early"), "not connected");
    EXPECT_TRUE(started().empty());
  });
}

// An owner task that outlives its deadline (here: a server that takes long to end its session)
// is left behind with a warning, and close_server returns in time.
TEST_F(McpLink, AStopThatExceedsItsDeadlineIsLogged) {
  test_support::HttpTestServer stub;
  stub.server().Post("/mcp", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body);
    if (body.value("method", "") != "initialize") {
      res.status = 202;
      return;
    }
    Json result = {{"protocolVersion", "2025-06-18"},
                   {"capabilities", Json::object()},
                   {"serverInfo", {{"name", "slow-to-leave"}, {"version", "1"}}}};
    res.set_header("Mcp-Session-Id", "s1");
    res.set_content(Json({{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}}).dump(),
                    "application/json");
  });
  stub.server().Delete("/mcp", [](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(1500ms);
  });
  stub.start();
  MCPLinkManager::Timing timing;
  timing.shutdown_timeout = 300ms;
  with_manager(timing, [&](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = {{"type", "http"}, {"url", stub.url("/mcp")}};
    co_await m.get_session("lingering", definition);
    auto started_at = Clock::now();
    EXPECT_FALSE(co_await m.close_server("lingering")) << "an unfinished stop was called an end";
    EXPECT_LT(Clock::now() - started_at, 1000ms);
    EXPECT_EQ(m.get_server_status("lingering"), "not connected");
  });
  EXPECT_TRUE(capture_->saw("MCP server 'lingering' cleanup exceeded its deadline."));
}

TEST_F(McpLink, CancellingOneOfTwoWaitersLetsTheStartGoOn) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    Json definition = sdk_peer({{"PEER_INIT_DELAY_MS", "300"}});
    auto leaving = aio::spawn(m.get_session("peer", definition));
    auto staying = aio::spawn(m.get_session("peer", definition));
    // Both waiters have run (in the order they were started) once the start is under way.
    CO_ASSERT_TRUE(co_await status_becomes(m, "peer", "connecting"));
    leaving.cancel();
    EXPECT_THROW(co_await leaving, aio::Cancelled);
    std::shared_ptr<SafeSession> s = co_await staying;
    EXPECT_EQ(m.get_server_status("peer"), "connected");
    EXPECT_EQ(started().size(), 1u);
  });
}

TEST_F(McpLink, DefinitionsAreCheckedOnlyWithoutALiveSession) {
  with_manager(patient(), [this](MCPLinkManager& m) -> aio::Awaitable<void> {
    EXPECT_EQ(co_await failure_of(m.get_session("x", std::nullopt)),
              "MCP server 'x' is not configured.");
    EXPECT_EQ(m.get_server_status("x"), "not connected");
    // Launch parameters that cannot be built; the command would not be found either.
    Json bad_launches[] = {{{"args", "not a list"}},
                           {{"args", {"ok", 1}}},
                           {{"env", {"A=1"}}},
                           {{"env", "A=1"}},
                           {{"env", {{"A", 1}}}}};
    for (Json launch : bad_launches) {
      SCOPED_TRACE(launch.dump());
      launch["type"] = "stdio";
      launch["command"] = "vilmep-no-such-mcp-server";
      EXPECT_EQ(co_await failure_of(m.get_session("y", launch)),
                "MCP server 'y' has invalid configuration.");
    }
    std::shared_ptr<SafeSession> s = co_await m.get_session("peer", sdk_peer());
    std::shared_ptr<SafeSession> same = co_await m.get_session("peer", std::nullopt);
    EXPECT_EQ(s, same);
  });
}

// An owner task that ends only once `release` is set, whatever cancels it before; counts the
// cancels it outlasted in `cancels`.
aio::Awaitable<void> outlast_cancel(std::shared_ptr<aio::Event> release,
                                    std::shared_ptr<int> cancels) {
  while (!release->is_set()) {
    try {
      co_await release->wait();
    } catch (const aio::Cancelled&) {
      ++*cancels;  // keeps running, like a server's clean-up that takes its time
    }
  }
}

TEST(McpLinkStop, AStopHoldsTheManagersStateUntilItEnds) {
  aio::run([]() -> aio::Awaitable<void> {
    auto state = std::make_shared<MCPLinkManager::Impl>(MCPLinkManager::Timing{});
    auto release = std::make_shared<aio::Event>();
    auto cancels = std::make_shared<int>(0);
    auto entry = std::make_shared<vilmep::SessionEntry>(MCPLinkManager::Impl::Ready());
    entry->task = aio::spawn(outlast_cancel(release, cancels));
    auto stop = aio::spawn(MCPLinkManager::Impl::stop_entry(state, "srv", entry, 10s));
    std::weak_ptr<MCPLinkManager::Impl> held = state;
    state.reset();
    // The stop has cancelled the owner task and now waits for it to end.
    auto cancelled = [cancels] { return *cancels > 0; };
    CO_ASSERT_TRUE(co_await test_support::co_eventually(cancelled));
    EXPECT_FALSE(held.expired());
    release->set();
    co_await stop;
    co_await aio::yield_now();
    EXPECT_TRUE(held.expired());
  }());
}

}  // namespace
