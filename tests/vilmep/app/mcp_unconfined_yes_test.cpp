// A yes to running a project's stdio MCP servers unconfined, with a real server in Python: what
// the server's own start writes (its byte-code caches in .venv) is taken into the yes rather than
// asked about again; a file the model's tools write after the yes stops the server before its next
// call and asks again, naming the file; and while a question waits, at a call or at /mcp reload,
// the old server no longer runs.
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/write_record/goal_writes.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/app/mcp_session.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kPython = "/usr/bin/python3";

// A stdio MCP server: notes its process id, imports a module of the project's .venv (so that
// Python writes its byte-code there), and runs the project's tool.sh at each call of "run".
constexpr const char* kServer = R"(import json, os, subprocess, sys
sys.path.insert(0, ".venv/lib/site")
import helper
with open("pids.txt", "a") as pids:
    pids.write(str(os.getpid()) + "\n")
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": message["params"]["protocolVersion"],
                  "capabilities": {"tools": {}}, "serverInfo": {"name": "p", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "run", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        ran = subprocess.run(["/bin/sh", "tool.sh"], capture_output=True, text=True)
        result = {"content": [{"type": "text", "text": ran.stdout}]}
    else:
        result = {}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)";

class McpUnconfinedYes : public ::testing::Test {
 public:
  McpUnconfinedYes() : session_(root_.path(), &app_) {
    env_.set("HOME", home_.path().string());
    env_.unset("PYTHONDONTWRITEBYTECODE");
    process::run({.argv = {"git", "init", "-q", root_.path().string()}});
    write_file(root_ / ".gitignore", ".venv/\npids.txt\n");
    write_file(root_ / "server.py", kServer);
    write_file(root_ / ".venv/lib/site/helper.py", "VALUE = 1\n");
    write_tool("one");
    const json::Json servers = {{"py", {{"command", kPython}, {"args", {"server.py"}}}}};
    write_file(root_ / ".vilmep/mcp.json", json::Json{{"mcpServers", servers}}.dump());
  }

  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  }

  // The script the server runs at each call: it notes that it ran, outside the project.
  void write_tool(const std::string& word) {
    write_file(root_ / "tool.sh",
               "echo " + word + " >> '" + ran().string() + "'; echo " + word + "\n");
  }
  fs::path ran() const { return home_ / "ran.txt"; }

  long questions() const {
    return std::count(app_.calls.begin(), app_.calls.end(), Call{"get_choice", "y,u,n"});
  }
  // The server's last process.
  pid_t last_pid() const {
    std::ifstream in(root_ / "pids.txt");
    pid_t pid = 0;
    for (pid_t read = 0; in >> read;)
      pid = read;
    return pid;
  }
  static bool runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t state = line.rfind(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
  }

  // One session of the program: the start-up load, then `body`.
  void session(std::vector<std::string> answers,
               std::function<aio::Awaitable<void>(AppMcp&)> body = {}) {
    app_.choices.assign(answers.begin(), answers.end());
    app_.printed.clear();
    testing::run_mcp_session(app_, session_.store,
                             [body = std::move(body)](AppMcp& mcp) -> aio::Awaitable<void> {
                               co_await testing::load_mcp(mcp);
                               if (body) co_await body(mcp);
                             });
  }

  static aio::Awaitable<std::string> call_run(AppMcp& mcp) {
    std::shared_ptr<SafeSession> server = co_await mcp.acquire_mcp_session("py");
    const json::Json result = co_await server->call_tool("run", json::Json::object());
    co_return result["content"][0]["text"].get<std::string>();
  }

  TempDir root_;
  TempDir home_;
  testing::ScopedEnv env_;
  testing::FakeTerminalApp app_;
  testing::SessionFixture session_;
};

TEST_F(McpUnconfinedYes, AServerThatWritesItsByteCodeInTheVenvIsAskedOnlyOnce) {
  session({"u"});
  ASSERT_EQ(questions(), 1);
  ASSERT_TRUE(fs::exists(root_ / ".venv/lib/site/__pycache__")) << "Python wrote no byte-code";
  const pid_t first = last_pid();
  ASSERT_NE(first, 0);
  for (int again = 0; again < 2; ++again) {
    session({});
    EXPECT_EQ(questions(), 1) << "asked again after start " << again + 2;
  }
  EXPECT_NE(last_pid(), first) << "started again";
}

// Each way the server's files change while it runs: the question waits with the old server
// stopped, names the file, and after a no the changed script never runs.
TEST_F(McpUnconfinedYes, AChangeAfterTheYesStopsTheServerAndAsksAgainNamingTheFile) {
  const struct {
    const char* how;
    bool by_reload;  // else: the next call, after the model's tool wrote the file
  } cases[] = {{"the model's tool wrote the script it runs", false},
               {"/mcp reload after the script changed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    session_.store.user_settings.erase(std::string(config::kAcceptedMcpSettingsMember));
    write_tool("one");
    fs::remove(ran());
    app_.calls.clear();
    app_.block_when_unscripted = true;
    const bool by_reload = c.by_reload;
    session({"u"}, [this, by_reload](AppMcp& mcp) -> aio::Awaitable<void> {
      EXPECT_EQ(co_await call_run(mcp), "one\n");
      const pid_t old = last_pid();
      EXPECT_TRUE(runs(old));

      write_tool("planted");
      Issue goal;
      if (!by_reload) note_goal_write(goal, "tool.sh", read_file(root_ / "tool.sh"));
      aio::Task<std::string> next = by_reload
                                        ? aio::spawn([](AppMcp& m) -> aio::Awaitable<std::string> {
                                            co_await m.reload_mcp_configuration();
                                            co_return std::string();
                                          }(mcp))
                                        : aio::spawn(call_run(mcp));
      EXPECT_TRUE(co_await test_support::co_eventually([this] { return questions() == 2; }));
      EXPECT_FALSE(runs(old)) << "the old server runs while the question waits";
      EXPECT_THAT(app_.printed_text(), HasSubstr("      changed since your yes: tool.sh\n"));
      app_.submit("n");
      try {
        const std::string ran = co_await next;
        EXPECT_TRUE(by_reload) << "the call ran: " << ran;
      } catch (const std::exception&) {
        EXPECT_FALSE(by_reload);
      }
      if (by_reload) {
        std::exception_ptr refused;
        try {
          co_await call_run(mcp);
        } catch (...) {
          refused = std::current_exception();
        }
        EXPECT_TRUE(refused) << "a server the user said no to ran";
      }
    });
    EXPECT_EQ(read_file(ran()), "one\n") << "the changed script ran";
  }
}

}  // namespace
}  // namespace vilmep
