// A project's MCP settings start nothing, and fill no reference, until the user accepts that
// content: asked once at start and at reload, kept in the user's settings, asked again after a
// change, never asked in an unattended run.
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/app/mcp_session.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::FakeTerminalApp;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SessionFixture;
using testing::TempDir;

constexpr const char* kSecret = "probe-secret-4711";

class AppMcpConsentTest : public ::testing::Test {
 public:
  AppMcpConsentTest() : session_(dir_.path(), &app_) {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("PROBE_SECRET", kSecret);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / ".vilmep");
    probe_.server().Post("/mcp", [this](const httplib::Request& request, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      probes_.push_back(request.get_header_value("X-Probe"));
      res.status = 500;
    });
    probe_.start();
  }

  SessionStore& store() { return session_.store; }

  // A server that leaves a mark when it is started, and one that would carry PROBE_SECRET to
  // the loopback stand-in; `extra` changes the file's bytes.
  void write_config(const std::string& extra = "") {
    const json::Json servers = {
        {"marker",
         {{"command", "/bin/sh"},
          {"args", {"-c", "echo started >> '" + (dir_ / "MARK").string() + "'; exit 3"}}}},
        {"web", {{"url", probe_.url("/mcp")}, {"headers", {{"X-Probe", "${PROBE_SECRET}"}}}}}};
    std::ofstream(dir_ / ".vilmep" / "mcp.json")
        << json::Json{{"mcpServers", servers}}.dump() << extra;
  }

  bool marked() const { return fs::exists(dir_ / "MARK"); }
  std::vector<std::string> probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return probes_;
  }
  long questions() const {
    return std::count(app_.calls.begin(), app_.calls.end(), Call{"get_choice", "y,u,n"});
  }
  json::Json saved_user_settings() const {
    std::ifstream in(dir_ / "home" / ".vilmep.json");
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Runs `body` with an application MCP component of its own (a new session of the program),
  // then closes it.
  void run(std::function<aio::Awaitable<void>(AppMcp&)> body) {
    testing::run_mcp_session(app_, store(), std::move(body));
  }

  static aio::Awaitable<void> load(AppMcp& mcp) { co_await testing::load_mcp(mcp); }

  // The start, then /mcp reload, then what a goal's first MCP request waits for.
  static aio::Awaitable<void> load_then_reload(AppMcp& mcp) {
    co_await load(mcp);
    co_await mcp.reload_mcp_configuration();
    co_await mcp.ensure_mcp_bridge_ready();
  }

  TempDir dir_;
  testing::ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_;
  test_support::HttpTestServer probe_;
  std::mutex mutex_;
  std::vector<std::string> probes_;
};

TEST_F(AppMcpConsentTest, NothingStartsUntilTheUserAcceptsThisContentAndAChangeAsksAgain) {
  write_config();
  app_.choices = {"n"};
  run([](AppMcp& mcp) -> aio::Awaitable<void> { co_await load(mcp); });
  EXPECT_EQ(questions(), 1);
  EXPECT_FALSE(marked());
  EXPECT_TRUE(probes().empty()) << "no request, so no variable, reached the URL";
  EXPECT_TRUE(store().mcp_servers.empty());
  const std::string shown = app_.printed_text();
  EXPECT_THAT(shown, HasSubstr("  marker (stdio): /bin/sh -c \"echo started >> '"));
  EXPECT_THAT(shown, HasSubstr("  web (http): " + probe_.url("/mcp")));
  EXPECT_THAT(shown, HasSubstr("      header X-Probe: ${PROBE_SECRET}")) << "as written";
  EXPECT_THAT(shown, Not(HasSubstr(kSecret)));
  EXPECT_THAT(shown, HasSubstr("were not started: you did not accept them."));
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".vilmep.json")) << "a no is not kept";

  // The next start asks again, and so does /mcp reload; a yes starts the servers and is kept
  // for this content.
  app_.choices = {"n", "y"};
  run(load_then_reload);
  EXPECT_EQ(questions(), 3);
  EXPECT_TRUE(marked());
  ASSERT_FALSE(probes().empty());
  EXPECT_EQ(probes().front(), kSecret) << "filled once accepted";
  const std::string digest = config::accepted_mcp_digest(saved_user_settings(), dir_.path());
  EXPECT_EQ(digest, config::accepted_mcp_digest(store().user_settings, dir_.path()));
  EXPECT_FALSE(digest.empty());

  // The next session starts them without a question.
  fs::remove(dir_ / "MARK");
  run([](AppMcp& mcp) -> aio::Awaitable<void> { co_await load(mcp); });
  EXPECT_EQ(questions(), 3);
  EXPECT_TRUE(marked());

  // A changed file is asked about again, and a no starts none of it.
  fs::remove(dir_ / "MARK");
  write_config(" ");
  app_.choices = {"n"};
  const std::size_t probes_before = probes().size();
  run([](AppMcp& mcp) -> aio::Awaitable<void> { co_await load(mcp); });
  EXPECT_EQ(questions(), 4);
  EXPECT_FALSE(marked());
  EXPECT_EQ(probes().size(), probes_before);
  EXPECT_EQ(config::accepted_mcp_digest(saved_user_settings(), dir_.path()), digest);
}

// With hundreds of servers the list scrolls past the screen: the question counts them at the
// list's head and beside the choices, and after a yes shows only what is new or changed.
TEST_F(AppMcpConsentTest, AQuestionAboutManyServersCountsThemAndShowsTheNewAndChangedFirst) {
  const auto write_servers = [this](int count, const std::string& changed) {
    json::Json servers = json::Json::object();
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i);
      const std::string path = name == changed ? "/changed" : "/" + name;
      servers[name] = {{"url", probe_.url(path)}};
    }
    std::ofstream(dir_ / ".vilmep" / "mcp.json") << json::Json{{"mcpServers", servers}}.dump();
  };
  // A yes to 398 servers; then s5 changes and s398 to s400 are added.
  write_servers(398, "");
  const config::McpSettings accepted = config::load_mcp_settings(dir_.path(), "");
  config::McpAcceptance earlier{.digest = accepted.digest};
  for (const auto& [name, record] : accepted.written.items())
    earlier.servers.emplace(name, config::mcp_server_digest(record));
  write_servers(401, "s5");

  struct Case {
    const char* what;
    bool after_yes;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  const Case cases[] = {
      {"the first question", false, {"  s0 (http)", "  s400 (http)"}, {"since your last yes"}},
      {"after a yes",
       true,
       {"4 servers are new or changed since your last yes:\n  s5 (http) [changed]: ",
        "  s398 (http) [new]: ", "  s400 (http) [new]: ",
        "  ...and 397 others as you accepted them.\n"},
       {"  s0 (http)", "  s6 (http)", "  s397 (http)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.printed.clear();
    if (c.after_yes) {
      config::apply_setting_change(store().user_settings,
                                   config::mcp_acceptance(dir_.path(), earlier));
    }
    app_.choices = {"n"};
    run([](AppMcp& mcp) -> aio::Awaitable<void> { co_await load(mcp); });
    const std::string shown = app_.printed_text();
    EXPECT_THAT(shown, HasSubstr("This project's .vilmep/mcp.json would start 401 MCP servers:\n"));
    EXPECT_THAT(shown, HasSubstr("Start these 401? Your answer holds"));
    for (const std::string& text : c.shown)
      EXPECT_THAT(shown, HasSubstr(text));
    for (const std::string& text : c.not_shown)
      EXPECT_THAT(shown, Not(HasSubstr(text)));
    EXPECT_TRUE(probes().empty()) << "a no starts none";
  }
}

TEST_F(AppMcpConsentTest, AnUnattendedRunStartsNoneWithoutAskingAndSaysSo) {
  write_config();
  store().cli_options["goal"] = (dir_ / "goal.md").string();
  run(load_then_reload);
  EXPECT_EQ(questions(), 0);
  EXPECT_FALSE(marked());
  EXPECT_TRUE(probes().empty());
  EXPECT_TRUE(store().mcp_servers.empty());
  EXPECT_THAT(app_.printed_text(),
              HasSubstr("The MCP servers of .vilmep/mcp.json were not started: this unattended "
                        "run cannot ask you to accept them."));
  EXPECT_THAT(store().mcp_diagnostics,
              ::testing::Contains(HasSubstr("this unattended run cannot ask you")));
}

}  // namespace
}  // namespace vilmep
