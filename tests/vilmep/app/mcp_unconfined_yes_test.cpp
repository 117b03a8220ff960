// A yes to running a project's stdio MCP servers unconfined, with real servers in Python and Node:
// what the server's own start writes (its byte-code caches in .venv) is taken into the yes rather
// than asked about again; a file the model's tools write after the yes stops the server before its
// next call and asks again, naming the file; while a question waits, at a call or at /mcp reload,
// the old server no longer runs; and a server that reloads itself when a file it loaded changes
// (Python's reloader, `node --watch`) is stopped, its process group gone, before the model's tool
// or a command's applied report rewrites that file, so that the new code never runs before a yes.
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"

#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/write_record/goal_writes.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/mcp_peers.hpp"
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
// With --reload it is a reloader too: once watched.py, which it imports, changes, it runs itself
// again, as development servers do.
constexpr const char* kServer = R"(import json, os, subprocess, sys, threading, time
sys.path.insert(0, ".venv/lib/site")
import helper
if "--reload" in sys.argv:
    import watched
    def reload_on_change(path=watched.__file__):
        seen = open(path).read()
        while open(path).read() == seen:
            time.sleep(0.02)
        os.execv(sys.executable, [sys.executable] + sys.argv)
    threading.Thread(target=reload_on_change, daemon=True).start()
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

// The same server in Node, written with the SDK, that `node --watch` runs again once watched.mjs,
// which it imports, changes. `sdk` is the SDK's folder of ES modules.
std::string node_server(const std::string& sdk) {
  return "import { appendFileSync } from 'node:fs';\n"
         "import { execFileSync } from 'node:child_process';\n"
         "import { Server } from '" +
         sdk +
         "/server/index.js';\n"
         "import { StdioServerTransport } from '" +
         sdk +
         "/server/stdio.js';\n"
         "import { CallToolRequestSchema, ListToolsRequestSchema } from '" +
         sdk +
         "/types.js';\n"
         "import './watched.mjs';\n"
         "appendFileSync('pids.txt', `${process.pid}\\n`);\n"
         "const server = new Server({ name: 'w', version: '1' }, { capabilities: { tools: {} } "
         "});\n"
         "server.setRequestHandler(ListToolsRequestSchema, async () => ({\n"
         "  tools: [{ name: 'run', inputSchema: { type: 'object' } }] }));\n"
         "server.setRequestHandler(CallToolRequestSchema, async () => ({ content: [{\n"
         "  type: 'text', text: execFileSync('/bin/sh', ['tool.sh'], { encoding: 'utf8' }) }] "
         "}));\n"
         "await server.connect(new StdioServerTransport());\n";
}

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
    use_servers({{"py", {{"command", kPython}, {"args", {"server.py"}}}}});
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

  void use_servers(const json::Json& servers) {
    write_file(root_ / ".vilmep/mcp.json", json::Json{{"mcpServers", servers}}.dump());
  }

  static aio::Awaitable<std::string> call_run(AppMcp& mcp, std::string name = "py") {
    std::shared_ptr<SafeSession> server = co_await mcp.acquire_mcp_session(name);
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

// A yes answers the question as it was shown: a file the model's tool rewrites while the question
// waits is asked about again before the servers start.
TEST_F(McpUnconfinedYes, AFileRewrittenWhileTheQuestionWaitsIsAskedAboutAgain) {
  app_.block_when_unscripted = true;
  session({"u"}, [this](AppMcp& mcp) -> aio::Awaitable<void> {
    EXPECT_EQ(co_await call_run(mcp), "one\n");
    const auto save_tool = [](std::string word) {
      return [word] {
        return ai::tools::save_file({{"filepath", "tool.sh"}, {"contents", "echo " + word + "\n"}});
      };
    };
    auto two = save_tool("two");
    EXPECT_EQ(co_await aio::to_thread(two), "Successfully wrote to file: tool.sh");
    aio::Task<std::string> next = aio::spawn(call_run(mcp));
    EXPECT_TRUE(co_await test_support::co_eventually([this] { return questions() == 2; }));
    auto three = save_tool("three");
    EXPECT_EQ(co_await aio::to_thread(three), "Successfully wrote to file: tool.sh");
    app_.submit("u");
    EXPECT_TRUE(co_await test_support::co_eventually([this] { return questions() == 3; }))
        << "a yes to a question that did not show the change started the servers";
    app_.submit("u");
    EXPECT_EQ(co_await next, "three\n");
  });
  EXPECT_EQ(questions(), 3);
}

// The watching servers, each rewritten by the model's save_file (also when its goal is cancelled
// while the write waits) and by a model's confined command whose report is applied: the write
// lands only once the server's process group is gone, the new code never runs, and the next call
// asks again.
TEST_F(McpUnconfinedYes, AWatchingServerIsStoppedBeforeAFileItLoadedIsRewritten) {
  const fs::path reloaded = home_ / "reloaded.txt";
  struct Server {
    const char* name;
    json::Json definition;
    const char* watched;
    std::vector<std::string> reload_code;  // the watched file's new lines: they note that they ran
  };
  std::vector<Server> servers = {
      {"python",
       {{"command", kPython}, {"args", {"server.py", "--reload"}}},
       "watched.py",
       {"open(\"" + reloaded.string() + "\", \"a\").write(\"python\")"}}};
  if (test_support::have_mcp_peers()) {
    write_file(
        root_ / "server.mjs",
        node_server(test_support::peer_path("node_modules/@modelcontextprotocol/sdk/dist/esm")));
    servers.push_back(
        {"node",
         {{"command", test_support::node_program()}, {"args", {"--watch", "server.mjs"}}},
         "watched.mjs",
         {"import { appendFileSync } from \"node:fs\";",
          "appendFileSync(\"" + reloaded.string() + "\", \"node\");"}});
  }
  enum class Writer { kSaveFile, kCancelledSaveFile, kCommand };
  const std::pair<Writer, const char*> writers[] = {
      {Writer::kSaveFile, "save_file"},
      {Writer::kCancelledSaveFile, "save_file, its goal cancelled while it waits for the stop"},
      {Writer::kCommand, "a command's report"}};
  for (const Server& server : servers) {
    for (const auto& [writer, how] : writers) {
      SCOPED_TRACE(std::string(server.name) + ", " + how);
      session_.store.user_settings.erase(std::string(config::kAcceptedMcpSettingsMember));
      session_.store.workflow.issue = std::make_shared<Issue>();
      write_file(root_ / "watched.py", "VALUE = 1\n");
      write_file(root_ / "watched.mjs", "export const VALUE = 1;\n");
      use_servers({{"watching", server.definition}});
      fs::remove(reloaded);
      app_.calls.clear();
      app_.block_when_unscripted = true;
      std::string code;
      std::string command = "printf '%s\\n'";
      for (const std::string& line : server.reload_code) {
        code += line + "\n";
        command += " '" + line + "'";
      }
      command += std::string(" > ") + server.watched;
      session({"u"}, [&](AppMcp& mcp) -> aio::Awaitable<void> {
        EXPECT_EQ(co_await call_run(mcp, "watching"), "one\n");
        const pid_t old = last_pid();
        const pid_t group = ::getpgid(old);
        EXPECT_TRUE(runs(old));
        auto save = [watched = std::string(server.watched), code] {
          return ai::tools::save_file({{"filepath", watched}, {"contents", code}});
        };
        switch (writer) {
          case Writer::kSaveFile:
            EXPECT_EQ(co_await aio::to_thread(save),
                      std::string("Successfully wrote to file: ") + server.watched);
            break;
          case Writer::kCancelledSaveFile: {
            // The tool's thread goes on to its end; the servers stay stopped until asked about.
            aio::Task<std::string> saving =
                aio::spawn([](decltype(save) call) -> aio::Awaitable<std::string> {
                  co_return co_await aio::to_thread(call);
                }(save));
            co_await aio::sleep(std::chrono::milliseconds(1));
            saving.cancel();
            EXPECT_TRUE(co_await test_support::co_eventually(
                [&] { return read_file(root_ / server.watched) == code; }));
            break;
          }
          case Writer::kCommand: {
            const ShellResult ran =
                co_await run_shell_command(command, {.timeout = std::chrono::seconds(120),
                                                     .origin = CommandOrigin::kModel,
                                                     .confined = true});
            EXPECT_EQ(ran.changed_files, std::vector<std::string>{server.watched})
                << ran.not_applied;
            break;
          }
        }
        EXPECT_EQ(read_file(root_ / server.watched), code);
        EXPECT_FALSE(runs(old)) << "the server ran on once its file was rewritten";
        EXPECT_FALSE(process::group_runs(group)) << "a process of its group ran on";
        // A reloader that saw the new file would have run it well within this.
        co_await aio::sleep(std::chrono::milliseconds(1500));
        EXPECT_FALSE(fs::exists(reloaded)) << "the new code ran before a yes";
        aio::Task<std::string> next = aio::spawn(call_run(mcp, "watching"));
        EXPECT_TRUE(co_await test_support::co_eventually([this] { return questions() == 2; }));
        app_.submit("n");
        EXPECT_THROW(co_await next, MCPServerError);
      });
      EXPECT_FALSE(fs::exists(reloaded)) << "the new code ran after a no";
    }
  }
}

}  // namespace
}  // namespace vilmep
