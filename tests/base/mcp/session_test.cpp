/*
 * Runs the MCP client session over stdio against real child processes: a scripted Node server,
 * small shell commands and the public everything server. For the scripted server, with_session()
 * starts the transport, puts a session on it, initializes, runs the test's coroutine and then
 * closes the session before the transport. Tests judge by what the client's calls return or throw
 * and by the server's log of received messages, which read_log() parses once the session has
 * ended. Environment variables and tool names choose how that server behaves. The StdioTransport
 * tests work on the transport alone and check which processes are left after a failed start or a
 * close.
 */
#include "base/mcp/session.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/mcp/errors.hpp"
#include "base/mcp/stdio.hpp"
#include "base/process/process.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_files.hpp"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using mcp::Json;

// The client's environment plus `extra`.
std::vector<std::pair<std::string, std::string>> env_with(
    std::vector<std::pair<std::string, std::string>> extra) {
  // The child is given a whole environment rather than additions to one, so the parent's variables
  // are copied first.
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" becomes "A" and "b=c".
    // An entry without '=' is dropped.
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The JSON messages the raw server received, one per line of its log.
std::vector<Json> read_log(const fs::path& log) {
  // A log that does not exist yet reads as no messages. A half-written line would make the parse
  // throw, so the tests call this only after with_session() has returned.
  std::vector<Json> messages;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    messages.push_back(Json::parse(line));
  return messages;
}

// Googletest builds a new fixture for each test, so every test starts with its own directory and
// an empty log. Sessions run one after another within one test share that log.
class RawServer : public ::testing::Test {
 protected:
  void SetUp() override {
    VILMEP_SKIP_WITHOUT_MCP_PEERS();
    log_ = temp_ / "received.log";
  }

  // Takes `extra` by value because the log's path is added to it. The server learns only from
  // RAW_LOG where to write what it receives.
  mcp::StdioParameters parameters(std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("RAW_LOG", log_.string());
    return {.command = test_support::node_program(),
            .args = {test_support::peer_path("raw_server.mjs")},
            .env = env_with(std::move(extra))};
  }

  // Runs `body` with an initialized session on the raw server, then closes both.
  template <class Body>
  void with_session(Body body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The lambda captures nothing and gets everything as parameters, because a coroutine copies
    // its parameters into its frame while captures stay in the closure object. `body` thus lives
    // in the frame for as long as the coroutine it returns is running, and so do the captures of
    // the tests' lambdas.
    aio::run([](RawServer* self, mcp::StdioParameters p, Body body) -> aio::Awaitable<void> {
      auto transport = mcp::StdioTransport::start(p, {.close_timeout = 1s});
      self->server_pid_ = transport->process()->pid();
      self->server_ = transport->process();
      auto session = mcp::ClientSession::start(transport, {.client_info = {"tester", "9.9"}});
      co_await session->initialize();
      co_await body(*session);
      co_await session->close();
      co_await transport->close();
      self->server_.reset();
    }(this, parameters(std::move(extra)), std::move(body)));
  }

  vilmep::testing::TempDir temp_;
  fs::path log_;
  // Passed to killpg() as a group id, so the process the transport starts has to lead a process
  // group of its own.
  pid_t server_pid_ = -1;
  std::shared_ptr<process::Child> server_;  // while a session runs
};

// With RAW_PING_FIRST the server sends two requests of its own before the handshake is over. The
// client has to answer them while its initialize is still pending: their answers stand in the log
// ahead of the initialized notification.
TEST_F(RawServer, InitializeSendsTheHandshakeAndAnswersTheServersRequests) {
  with_session(
      [](mcp::ClientSession& s) -> aio::Awaitable<void> {
        EXPECT_EQ(s.protocol_version(), "2025-11-25");
        // Without a co_ keyword in its body the lambda would be a plain function that returns no
        // Awaitable.
        co_return;
      },
      {{"RAW_PING_FIRST", "1"}});
  std::vector<Json> got = read_log(log_);
  ASSERT_GE(got.size(), 4u);
  // Compared as a whole message, so a capability or field added to the handshake fails here.
  // Request ids start at 0 with initialize, which the cancellation test also relies on.
  Json expected_init = {{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-11-25"},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "tester"}, {"version", "9.9"}}}}}};
  EXPECT_EQ(got[0], expected_init);
  EXPECT_EQ(got[1], (Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", Json::object()}}));
  EXPECT_EQ(got[2], (Json{{"jsonrpc", "2.0"},
                          {"id", "srv-2"},
                          {"error", {{"code", -32601}, {"message", "Method not found"}}}}));
  EXPECT_EQ(got[3], (Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
}

// Three pages take three requests: the first without a cursor, then with "p2" and "p3" as the
// server's answers name them.
TEST_F(RawServer, ListToolsFollowsCursorsAndSkipsLinesThatAreNotMessages) {
  with_session([](mcp::ClientSession& s) -> aio::Awaitable<void> {
    std::vector<std::string> names = co_await test_support::all_tool_names(s);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  });
  std::vector<Json> got = read_log(log_);
  std::vector<Json> params;
  // A request without params is recorded as null, which differs from an empty object, so the first
  // page must be asked for with no params at all.
  for (const Json& m : got)
    if (m.value("method", "") == "tools/list") params.push_back(m.value("params", Json()));
  EXPECT_EQ(params, (std::vector<Json>{Json(), {{"cursor", "p2"}}, {{"cursor", "p3"}}}));
}

// An error answered by the server keeps its code and message as RpcError, while an answer of the
// wrong shape is a MalformedResponse. Neither kind ends the session, as the last check shows.
TEST_F(RawServer, FailuresHaveTheirOwnErrors) {
  with_session([](mcp::ClientSession& s) -> aio::Awaitable<void> {
    Json args = {{"x", 1}};
    Json echoed = co_await s.call_tool("echo", args);
    EXPECT_EQ(echoed["content"][0]["text"], "{\"x\":1}");
    try {
      co_await s.call_tool("fail", Json::object());
      ADD_FAILURE() << "no error";
    } catch (const mcp::RpcError& e) {
      EXPECT_EQ(e.code(), -32000);
      EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_THROW(co_await s.call_tool("bad", Json::object()), mcp::MalformedResponse);
    EXPECT_THROW(co_await s.send_request("no/such", std::nullopt), mcp::RpcError);
    EXPECT_FALSE(s.is_closed());
  });
}

// An answer the client cannot read whole fails its own request at once (the limit only guards
// against waiting for an answer that was dropped); invalid UTF-8 and deep results are read.
TEST_F(RawServer, AnswersThatCannotBeReadFailTheirRequestAtOnce) {
  // One row per tool call. "latin1" sends a byte that is not valid UTF-8 and must come out as
  // U+FFFD; "nested" is tried on both sides of the depth the client accepts, 200 levels being read
  // and 1000 refused.
  struct Case {
    std::string tool;
    int levels;
    std::optional<std::string> text;  // none: the request fails as malformed
  } cases[] = {{"latin1", 0, "caf\uFFFD"},
               {"nested", 200, std::nullopt},  // readable: there is no text to compare
               {"nested", 1000, std::nullopt},
               {"cut", 0, std::nullopt}};
  with_session([&cases](mcp::ClientSession& s) -> aio::Awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + " " + std::to_string(c.levels));
      Json args = {{"levels", c.levels}};
      // The failure is kept so that one set of checks serves both outcomes. A dropped answer would
      // end in a timeout after 60 s, and the type check below would tell that from a malformed
      // answer.
      std::exception_ptr failure;
      Json result;
      try {
        result = co_await s.call_tool(c.tool, args, {.timeout = 60s});
      } catch (...) {
        failure = std::current_exception();
      }
      // True for "latin1", which has a text, and for "nested" with 200 levels; false for "nested"
      // with 1000 and for "cut".
      bool readable = c.text || c.levels == 200;
      EXPECT_EQ(failure == nullptr, readable) << (failure ? aio::error_message(failure) : "");
      if (!readable) {
        EXPECT_TRUE(aio::holds<mcp::MalformedResponse>(failure));
      }
      if (c.text && !failure) {
        EXPECT_EQ(result["content"][0]["text"], *c.text);
      }
      if (c.levels == 200 && !failure) {
        // Indexing a missing key of a mutable Json adds a null there, so a result without this
        // nesting fails the check instead of breaking the test.
        EXPECT_TRUE(result["structuredContent"]["a"]["a"].is_object());
      }
    }
    Json args = {{"x", 1}};
    Json echoed = co_await s.call_tool("echo", args);  // the session goes on
    EXPECT_EQ(echoed["content"][0]["text"], "{\"x\":1}");
  });
}

TEST_F(RawServer, ToolSchemasNestedSixtyFourLevelsAreListed) {
  with_session(
      [](mcp::ClientSession& s) -> aio::Awaitable<void> {
        Json page = co_await s.list_tools(std::nullopt, {.timeout = 60s});
        // Googletest's own ASSERT macros use a plain return, which a coroutine may not contain.
        // The check must stop the test, since the second tool is indexed next.
        CO_ASSERT_EQ(page["tools"].size(), 2u);
        const Json* schema = &page["tools"][1]["inputSchema"];
        int levels = 0;
        // Goes down one "properties"/"x" pair per step and stops at the first schema without
        // properties, so a schema cut short on the way would give a count below 64.
        for (; schema->contains("properties"); ++levels)
          schema = &(*schema)["properties"]["x"];
        EXPECT_EQ(levels, 64);
      },
      {{"RAW_SCHEMA_LEVELS", "64"}});
}

// A request can be given up through its own timeout or by cancelling its task, and each way must
// send one notifications/cancelled. With initialize as id 0, the timed-out call is id 1 and the
// cancelled task's call is id 2.
TEST_F(RawServer, AnAbandonedRequestIsCancelledAtTheServer) {
  with_session([this](mcp::ClientSession& s) -> aio::Awaitable<void> {
    EXPECT_THROW(co_await s.call_tool("hang", Json::object(), {.timeout = 100ms}),
                 aio::TimeoutError);
    auto task = aio::spawn(s.call_tool("hang", Json::object()));
    // Cancelled once the server has the request.
    auto received = [this] {
      // The server may be writing while this reads, so the last line can be incomplete. Parsing
      // without exceptions yields a discarded value for it, which is_object() turns away until the
      // next try.
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) {
        const Json m = Json::parse(line, nullptr, false);
        if (m.is_object() && m.value("method", "") == "tools/call" && m.value("id", 0) == 2)
          return true;
      }
      return false;
    };
    EXPECT_TRUE(co_await test_support::co_eventually(received));
    task.cancel();
    EXPECT_THROW(co_await task, aio::Cancelled);
    // The session still works, and the cancellations have reached the server.
    co_await s.call_tool("echo", Json::object());
  });
  std::vector<Json> cancelled;
  for (const Json& m : read_log(log_))
    if (m.value("method", "") == "notifications/cancelled") cancelled.push_back(m["params"]);
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0]["requestId"], 1);
  EXPECT_EQ(cancelled[1]["requestId"], 2);
  // Only the presence of a reason is checked, not its wording.
  EXPECT_TRUE(cancelled[0]["reason"].is_string());
}

// Covers three kinds of request: one already waiting when the server ends, the one that makes it
// end, and one made afterwards. Waiting for the close in between makes the is_closed() check
// independent of timing.
TEST_F(RawServer, AServerThatEndsFailsPendingAndLaterRequests) {
  with_session([](mcp::ClientSession& s) -> aio::Awaitable<void> {
    auto hanging = aio::spawn(s.call_tool("hang", Json::object()));
    EXPECT_THROW(co_await s.call_tool("exit", Json::object()), mcp::ConnectionClosed);
    EXPECT_THROW(co_await hanging, mcp::ConnectionClosed);
    co_await s.wait_closed();
    EXPECT_TRUE(s.is_closed());
    EXPECT_THROW(co_await s.list_tools(), mcp::ConnectionClosed);
  });
}

// The time limit must also cover writing the request, whether it is the request's own or a
// wait_for() around the call. Giving up in the middle of the write must not leave half a line,
// since the next message would then be joined to it.
TEST_F(RawServer, ALargeRequestToAServerThatStopsReadingKeepsItsLimitAndIsSentWhole) {
  for (bool own_limit : {false, true}) {
    SCOPED_TRACE(own_limit ? "the request's own limit" : "the caller's limit");
    with_session([this, own_limit](mcp::ClientSession& s) -> aio::Awaitable<void> {
      co_await s.call_tool("hold", Json::object());
      // 1 MiB is more than a pipe holds by default, so the write stalls while the server is not
      // reading.
      Json big = {{"data", std::string(1 << 20, 'x')}};
      mcp::RequestOptions brief{.timeout = 200ms};
      auto call = own_limit ? aio::spawn(s.call_tool("hang", big, brief))
                            : aio::spawn(aio::wait_for(s.call_tool("hang", big), 200ms));
      // Waiting for at most 15 s, instead of on the call itself, turns a limit that does not work
      // into a failure rather than a hang. The cancel() below then ends a call that is still
      // running, and a call that has timed out must still report TimeoutError.
      std::vector<aio::AnyTask> tasks(1, call);
      co_await aio::wait_all(tasks, 15s);
      EXPECT_TRUE(call.done()) << "the limit did not cover sending the request";
      call.cancel();
      EXPECT_THROW(co_await call, aio::TimeoutError);
      // Reading again, the server gets the large line whole and then the next request.
      server_->signal_group(SIGUSR2);  // reaches the server below its guardian
      Json args = {{"x", 1}};
      Json echoed = co_await s.call_tool("echo", args);
      EXPECT_EQ(echoed["content"][0]["text"], "{\"x\":1}");
    });
  }
}

// The server asks 2000 times without reading the answers. The client may hold only a limited
// number of them, and must still be able to go on once the server reads again.
TEST_F(RawServer, AServerThatSendsRequestsWithoutReadingGetsBoundedAnswers) {
  with_session([this](mcp::ClientSession& s) -> aio::Awaitable<void> {
    Json flood = {{"count", 2000}, {"size", 1000}};
    co_await s.call_tool("flood", flood);
    server_->signal_group(SIGUSR2);  // reaches the server below its guardian
    Json counted = co_await s.call_tool("count", Json::object());
    // The tool reports as text how many answers reached it. Of 2000 requests, between 1 and 999
    // must have been answered: none would mean the client gave up answering, and 1000 or more that
    // it stored them.
    int answered = std::stoi(counted["content"][0]["text"].get<std::string>());
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, 1000) << "answers piled up without a bound";
  });
}

// The child left behind keeps the write end of the output pipe open, so no end of file arrives.
// The client has to learn of the end from the server's exit.
TEST_F(RawServer, AServerThatExitsWhileItsChildHoldsTheOutputEndsTheConnection) {
  with_session([this](mcp::ClientSession& s) -> aio::Awaitable<void> {
    auto call = aio::spawn(s.call_tool("exit_leaving_child", Json::object()));
    std::vector<aio::AnyTask> tasks(1, call);
    co_await aio::wait_all(tasks, 15s);
    // Recorded before the child is killed, because the kill closes the pipe and would end the call
    // through end of file, hiding an exit that went unnoticed.
    bool noticed = call.done();
    ::killpg(server_pid_, SIGKILL);  // the child left behind
    EXPECT_TRUE(noticed) << "the server's exit went unnoticed";
    EXPECT_THROW(co_await call, mcp::ConnectionClosed);
    EXPECT_TRUE(s.is_closed());
  });
}

// RAW_VERSION sets the version the server answers with. Older versions the client knows are taken
// over, while a later date or a string that is no date is refused. with_session() does not fit
// here, since initialize() is expected to throw for some rows.
TEST_F(RawServer, ProtocolVersionsOutsideTheSupportedSetAreRefused) {
  struct Case {
    std::string version;
    bool accepted;
  } cases[] = {{"2025-06-18", true}, {"2024-11-05", true}, {"2026-07-28", false}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    aio::run([](mcp::StdioParameters p, Case c) -> aio::Awaitable<void> {
      auto transport = mcp::StdioTransport::start(p, {.close_timeout = 1s});
      auto session = mcp::ClientSession::start(transport);
      if (c.accepted) {
        co_await session->initialize();
        EXPECT_EQ(session->protocol_version(), c.version);
      } else {
        try {
          co_await session->initialize();
          ADD_FAILURE() << "accepted";
        } catch (const mcp::UnsupportedProtocolVersion& e) {
          EXPECT_EQ(e.version(), c.version);
        }
      }
      co_await session->close();
      co_await transport->close();
    }(parameters({{"RAW_VERSION", c.version}}), c));
  }
}

TEST(StdioTransport, AMissingProgramIsASpawnErrorWithEnoent) {
  aio::run([]() -> aio::Awaitable<void> {
    try {
      // The error comes out of start() itself, before there is a transport to close.
      mcp::StdioTransport::start({.command = "vilmep-no-such-mcp-server"});
      ADD_FAILURE() << "started";
    } catch (const process::SpawnError& e) {
      EXPECT_EQ(e.code(), ENOENT);
    }
    co_return;
  }());
}

// The shell ignores SIGTERM, and an ignored signal stays ignored in the programs it starts. None
// of the processes reads its input either, so only SIGKILL ends them.
TEST(StdioTransport, CloseEndsAServerThatIgnoresEndOfInputAndSigterm) {
  aio::run([]() -> aio::Awaitable<void> {
    auto transport = mcp::StdioTransport::start(
        {.command = "/bin/sh", .args = {"-c", "trap '' TERM; sleep 100 & sleep 100"}},
        {.close_timeout = 100ms});
    auto child = transport->process();
    std::vector<pid_t> below;
    // Below the guardian process: the server's shell and its two sleeps, however slowly they
    // start.
    auto all_started = [&] {
      // Collected while the tree is whole: after close() the guardian is gone and its descendants
      // could no longer be found from its pid.
      below = process::descendants(child->pid());
      return below.size() >= 3;
    };
    co_await test_support::co_eventually(all_started);
    EXPECT_EQ(below.size(), 3u);
    co_await transport->close();
    // A process ended by a signal is reported as the negative signal number, here -9.
    EXPECT_EQ(child->poll(), -SIGKILL);
    for (pid_t pid : below)
      EXPECT_TRUE(test_support::dies_within(pid, 1s)) << "descendant " << pid << " survived";
    EXPECT_THROW(co_await transport->send(Json::object()), mcp::ConnectionClosed);
  }());
}

// What a server started ends with it, in its own process group or in a session of its own (a
// daemon): once the server has ended (here when close() ends its input), nothing of it is left.
TEST(StdioTransport, WhatAServerStartedEndsWithIt) {
  struct Case {
    const char* name;
    const char* start;  // a shell command that starts the leftover in the background
  };
  // setsid forks only when its caller leads a process group. A background job of a non-interactive
  // shell does not, so the pid the shell reports is also that of the sleep in its new session.
  for (const Case& c :
       {Case{"in its group", "sleep 100"}, Case{"in a session of its own", "setsid sleep 100"}}) {
    SCOPED_TRACE(c.name);
    vilmep::testing::TempDir dir;
    const fs::path pid_file = dir / "pid";
    aio::run([](std::string start, fs::path pid_file) -> aio::Awaitable<void> {
      // The shell starts the leftover, writes its pid and then becomes cat, which ends when its
      // input does. The leftover's output goes to /dev/null so that it does not hold the server's
      // output pipe open.
      auto transport = mcp::StdioTransport::start(
          {.command = "/bin/sh",
           .args = {"-c", start + " >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                              "'; exec cat >/dev/null"}},
          {.close_timeout = std::chrono::seconds(5)});
      // The redirection creates the file before echo fills it, so existence alone could mean an
      // empty file and a failing stoi().
      const auto written = [&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; };
      CO_ASSERT_TRUE(co_await test_support::co_eventually(written));
      const pid_t left = std::stoi(vilmep::testing::read_file(pid_file));
      co_await transport->close();
      const bool died = test_support::dies_within(left, 30s);
      EXPECT_TRUE(died) << "process " << left << " outlived its server";
      // Only after a failure, so that a leftover does not stay on the machine for the rest of its
      // 100 seconds.
      if (!died) ::kill(left, SIGKILL);
    }(c.start, pid_file));
  }
}

class EverythingServer : public ::testing::Test {
 protected:
  void SetUp() override { VILMEP_SKIP_WITHOUT_MCP_PEERS(); }
};

TEST_F(EverythingServer, ToolsAndResourcesOverStdio) {
  aio::run([]() -> aio::Awaitable<void> {
    auto transport = mcp::StdioTransport::start(
        {.command = test_support::node_program(), .args = {test_support::everything_server()}});
    auto session = mcp::ClientSession::start(transport);
    Json init = co_await session->initialize();
    EXPECT_EQ(init["serverInfo"]["name"], "mcp-servers/everything");
    Json tools = co_await session->list_tools();
    bool has_echo = false;
    for (const Json& t : tools["tools"])
      has_echo = has_echo || t["name"] == "echo";
    EXPECT_TRUE(has_echo);
    Json args = {{"message", "hi"}};
    Json echoed = co_await session->call_tool("echo", args);
    EXPECT_EQ(echoed["content"][0]["text"], "Echo: hi");
    Json resources = co_await session->list_resources();
    // Stops here because the first resource is indexed next, and its uri is what read_resource()
    // is asked for.
    if (resources["resources"].empty()) {
      ADD_FAILURE() << "no resources";
      co_return;
    }
    std::string uri = resources["resources"][0]["uri"];
    Json read = co_await session->read_resource(uri);
    EXPECT_EQ(read["contents"][0]["uri"], uri);
    EXPECT_TRUE(read["contents"][0]["text"].is_string());
    co_await session->close();
    // The child is fetched before the transport closes so that it can still be asked afterwards.
    // The check wants it to have ended, with whatever status.
    auto child = transport->process();
    co_await transport->close();
    EXPECT_TRUE(child->poll().has_value());
  }());
}

}  // namespace
