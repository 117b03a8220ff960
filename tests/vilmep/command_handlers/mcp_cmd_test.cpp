// /mcp list and /mcp reload with the fake terminal application.
#include "vilmep/command_handlers/mcp_cmd.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::mcp_cmd;
using command_handlers::print_server_status;
using json::Json;

const Printed kMcpUsage{
    "\nUsage: /mcp <list|reload>. Edit <project-root>/.vilmep/mcp.json to configure servers.",
    "yellow"};
const Printed kNoServers{
    "\nNo MCP servers are configured. Edit <project-root>/.vilmep/mcp.json to configure MCP "
    "servers.",
    "yellow"};
// The text names no cause: after a load that failed with "load failed" the user sees exactly this
// line.
const Printed kCommandFailed{
    "\nUnable to inspect MCP configuration safely. Check <project-root>/.vilmep/mcp.json.", "red"};

// Sleeps far longer than the test runs, so the task is certain to be unfinished when it is
// cancelled.
aio::Awaitable<void> cancelled_load() {
  co_await aio::sleep(std::chrono::hours(1));
}

// Yields first, so the error comes out of a task that has already been suspended once, as in a
// load that fails midway.
aio::Awaitable<void> failed_load() {
  co_await aio::yield_now();
  throw std::runtime_error("load failed");
}

// A fake whose reload fails.
class FailingReloadApp : public FakeTerminalApp {
 public:
  aio::Awaitable<std::vector<std::string>> reload_mcp_configuration() override {
    co_await aio::yield_now();
    // The message is a marker: the expected output is a fixed line, so these words reaching the
    // terminal would fail the test.
    throw std::runtime_error("secret detail");
  }
};

// print_server_status on a loop, as the command calls it.
void print_report(Json report) {
  // The lambda captures nothing and takes the report by value, so the coroutine owns its copy and
  // depends on neither the closure nor the caller's variable.
  aio::run([](Json report) -> aio::Awaitable<void> {
    print_server_status(report);
    co_return;
  }(std::move(report)));
}

class McpCmd : public ::testing::Test {
 protected:
  McpCmd() : session_(dir_.path(), &app_) {}
  void run_command(std::vector<std::string> words) {
    aio::run(mcp_cmd(session_.command_context(), std::move(words)));
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

TEST_F(McpCmd, AnythingButOneKnownWordPrintsTheUsage) {
  // Words are not trimmed here: "list " with a trailing blank is unknown, although case is
  // ignored, as "LIST" and "Reload" show further down. An empty list and two known words together
  // get the usage line too.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{}, {"list", "reload"}, {"status"}, {"list "}}) {
    app_.printed.clear();
    run_command(words);
    EXPECT_EQ(app_.printed, std::vector<Printed>{kMcpUsage}) << words.size();
  }
}

TEST_F(McpCmd, ListPrintsTheReportLines) {
  // The printer shows the words of the report as they are, so "disconnected" stays; turning it
  // into "not connected" happens when the report is built. A status line follows a server that has
  // an error, and the diagnostics come last.
  const Json report = json::parse(R"({"servers": [
    {"name": "docs", "type": "stdio", "discovery": "discovered", "connection": "connected"},
    {"name": "search", "type": "stdio", "discovery": "failed", "connection": "disconnected",
     "error": "E"}], "diagnostics": ["D"]})");
  print_report(report);
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nConfigured MCP servers:", "bold"},
                {"\ndocs (stdio): Discovery: discovered; Connection: connected", "default"},
                {"\nsearch (stdio): Discovery: failed; Connection: disconnected", "default"},
                {"  Status: E", "yellow"},
                {"  Configuration: D", "yellow"}}));
}

TEST_F(McpCmd, ListQuotesServerNamesThatWouldNotShowAsTheyAre) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"docs", "docs"},
      {"nl\nfake (stdio): Discovery: discovered", "'nl\\nfake (stdio): Discovery: discovered'"},
      {"rtl\u202egnp.exe", "'rtl\\u202egnp.exe'"},
      {"esc\x1b[2J", "'esc\\x1b[2J'"},
      {"bad\xff", "'bad\\udcff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    app_.printed.clear();
    Json report = json::parse(R"({"servers": [{"type": "stdio", "discovery": "discovered",
      "connection": "connected"}], "diagnostics": []})");
    // The name is set on the parsed value because a raw newline or a stray 0xff byte may not stand
    // inside JSON text.
    report["servers"][0]["name"] = c.name;
    print_report(report);
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{
                  {"\nConfigured MCP servers:", "bold"},
                  {"\n" + c.shown + " (stdio): Discovery: discovered; Connection: connected",
                   "default"}}));
  }
}

TEST_F(McpCmd, ListThroughTheCommand) {
  session_.store.mcp_servers = json::parse(R"({"web": {"type": "http", "url": "https://x"}})");
  // Two changes happen between this record and the output: "disconnected" becomes "not connected",
  // and the colour sequence ESC[31m is dropped from the error, leaving "bad".
  session_.store.mcp_server_status["web"] = {
      {"discovery", "failed"}, {"connection", "disconnected"}, {"error", "\x1b[31mbad"}};
  run_command({"LIST"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nConfigured MCP servers:", "bold"},
                {"\nweb (http): Discovery: failed; Connection: not connected", "default"},
                {"  Status: bad", "yellow"}}));

  app_.printed.clear();
  // The status record for "web" is still there, but without a definition the server is not listed.
  session_.store.mcp_servers = Json::object();
  run_command({"list"});
  EXPECT_EQ(app_.printed, std::vector<Printed>{kNoServers});

  app_.printed.clear();
  // Diagnostics are printed even when there are no servers, after the line that says so.
  session_.store.mcp_diagnostics = {"one", "two"};
  run_command({"list"});
  EXPECT_EQ(app_.printed, (std::vector<Printed>{kNoServers,
                                                {"  Configuration: one", "yellow"},
                                                {"  Configuration: two", "yellow"}}));
}

TEST_F(McpCmd, ListAfterAFailedOrCancelledLoad) {
  session_.store.mcp_servers = json::parse(R"({"web": {"type": "http"}})");
  aio::run(
      [](SessionStore& store, command_handlers::CommandContext context) -> aio::Awaitable<void> {
        // The load is stored where the command looks for a running one, and then waited for, so
        // the command meets a load that has already failed. wait_all returns without raising the
        // load's error, which leaves the command to turn it into the red line.
        store.tasks.current_mcp_settings_task = aio::spawn(failed_load());
        std::vector<aio::AnyTask> load = {store.tasks.current_mcp_settings_task};
        co_await aio::wait_all(load);
        std::vector<std::string> words = {"list"};
        co_await mcp_cmd(context, words);
        store.tasks.current_mcp_settings_task = {};  // no task may outlive the loop
      }(session_.store, session_.command_context()));
  EXPECT_EQ(app_.printed, std::vector<Printed>{kCommandFailed});

  app_.printed.clear();
  bool cancelled = aio::run(
      [](SessionStore& store, command_handlers::CommandContext context) -> aio::Awaitable<bool> {
        store.tasks.current_mcp_settings_task = aio::spawn(cancelled_load());
        // Gives the load a turn to reach its sleep, so that a started task is cancelled.
        co_await aio::yield_now();
        store.tasks.current_mcp_settings_task.cancel();
        std::vector<aio::AnyTask> load = {store.tasks.current_mcp_settings_task};
        co_await aio::wait_all(load);
        std::vector<std::string> words = {"list"};
        // The cancelled load cancels whoever waits for it. In a task of its own the command can
        // end that way and be asked with cancelled(), without taking this coroutine down too.
        aio::Task<> command = aio::spawn(mcp_cmd(context, words));
        std::vector<aio::AnyTask> running = {command};
        co_await aio::wait_all(running);
        store.tasks.current_mcp_settings_task = {};
        co_return command.cancelled();
      }(session_.store, session_.command_context()));
  EXPECT_TRUE(cancelled);
  // A cancellation is not a failure, so the red line must not appear.
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(McpCmd, ReloadPrintsTheApplicationsLines) {
  // With a server configured, the reload prints the application's lines and nothing after them;
  // the second half empties the list and gets the no-servers line at the end.
  session_.store.mcp_servers = json::parse(R"({"docs": {"type": "stdio"}})");
  app_.reload_report = {"MCP configuration reloaded.", "Added: docs", "Removed: none",
                        "Changed: none",
                        "New and changed servers will connect when MCP tools are next needed."};
  run_command({"Reload"});
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\nMCP configuration reloaded.", "default"},
          {"\nAdded: docs", "default"},
          {"\nRemoved: none", "default"},
          {"\nChanged: none", "default"},
          {"\nNew and changed servers will connect when MCP tools are next needed.", "default"}}));

  app_.printed.clear();
  session_.store.mcp_servers = Json::object();
  // Yellow depends on the exact start "Failure:", so the line in lower case keeps the default
  // style.
  app_.reload_report = {"Failure: Unable to load .vilmep/mcp.json.", "failure: lower case"};
  run_command({"reload"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nFailure: Unable to load .vilmep/mcp.json.", "yellow"},
                                  {"\nfailure: lower case", "default"},
                                  kNoServers}));
}

TEST(McpCmdReload, WithoutApplicationOrWithAFailingReload) {
  TempDir dir;
  // No terminal application is given here, which is why the test does not use the McpCmd fixture.
  // The message then goes to standard output, ending in a newline.
  SessionFixture session(dir.path());
  ::testing::internal::CaptureStdout();
  aio::run(mcp_cmd(session.command_context(), {"reload"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nUnable to reload MCP configuration. Edit <project-root>/.vilmep/mcp.json to "
            "configure MCP servers.\n");

  FailingReloadApp app;
  // The same session now gets an application whose reload throws. The command catches the error
  // and prints a general line in its place.
  session.store.tui = &app;
  aio::run(mcp_cmd(session.command_context(), {"reload"}));
  EXPECT_EQ(
      app.printed,
      (std::vector<Printed>{
          {"\nUnable to apply MCP configuration. Check <project-root>/.vilmep/mcp.json.", "red"}}));
}

TEST_F(McpCmd, AMalformedReportPrintsWhatItCanThenTheFailure) {
  // The report has no "diagnostics" member. The heading and the server line are printed before the
  // missing member is reached, hence two lines and then an exception.
  const Json report = json::parse(
      R"({"servers": [{"name": "a", "type": "stdio", "discovery": "x", "connection": "y"}]})");
  aio::run([](Json report) -> aio::Awaitable<void> {
    bool threw = false;
    try {
      print_server_status(report);
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    co_return;
  }(report));
  EXPECT_EQ(app_.printed.size(), 2u);
}

}  // namespace
}  // namespace vilmep::testing
