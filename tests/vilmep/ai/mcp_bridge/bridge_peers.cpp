/*
 * Runs coroutine test bodies against MCP servers started as Node processes, while a fake
 * application holds the open sessions. The SDK server is steered through files in the test's
 * temporary directory, whose paths it gets in its environment, and it logs the calls it receives
 * in another file there. with_servers connects the servers, runs the body and closes them again,
 * so loader can hand out their sessions only during the body. The schema and tool files may be
 * written before or during it, and the call log can still be read afterwards.
 */
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <fstream>

#include "base/aio/aio.hpp"

#include "vilmep/mcp/mcp_link.hpp"

#include "tests/support/mcp_peers.hpp"

namespace vilmep::testing {

// session_ is declared after dir_ and app_, so both exist when it takes the path and the pointer,
// and both outlive it.
BridgePeers::BridgePeers() : session_(dir_.path(), &app_) {
  // Node servers can take many seconds to start on a loaded machine.
  MCPLinkManager::Timing patient;
  patient.connection_timeout = patient.initialization_timeout = std::chrono::seconds(120);
  store().mcp_link_manager = std::make_shared<MCPLinkManager>(patient);
  write_schema(json::parse(R"({"type": "object", "properties": {"x": {"type": "string"}}})"));
}

void BridgePeers::SetUp() {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
}

json::Json BridgePeers::sdk_peer(json::Json env) const {
  env["PEER_BRIDGE_TOOLS"] = "1";
  env["PEER_SCHEMA_FILE"] = (dir_ / "schema.json").string();
  env["PEER_TOOL_FILE"] = (dir_ / "tool.json").string();
  env["PEER_CALL_LOG"] = (dir_ / "calls.jsonl").string();
  return {{"type", "stdio"},
          {"command", test_support::node_program()},
          {"args", {test_support::peer_path("sdk_server.mjs")}},
          {"env", env}};
}

json::Json BridgePeers::everything_peer() const {
  return {{"type", "stdio"},
          {"command", test_support::node_program()},
          {"args", {test_support::everything_server(), "stdio"}}};
}

void BridgePeers::write_schema(const json::Json& schema) const {
  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before the next listing reads it.
  std::ofstream(dir_ / "schema.json") << schema.dump();
}

void BridgePeers::write_tool(const json::Json& members) const {
  std::ofstream(dir_ / "tool.json") << members.dump();
}

std::vector<json::Json> BridgePeers::calls() const {
  std::vector<json::Json> calls;
  // Without a log file the first getline fails and the result is empty, which is how a test sees
  // that no call arrived.
  std::ifstream in(dir_ / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    calls.push_back(json::parse(line));
  return calls;
}

ai::mcp_bridge::SessionLoader BridgePeers::loader() {
  return
      [this](std::string server_name) { return app_.acquire_mcp_session(std::move(server_name)); };
}

void BridgePeers::with_servers(std::vector<std::pair<std::string, json::Json>> servers,
                               std::function<aio::Awaitable<void>()> body) {
  // The lambda captures nothing and takes everything as parameters, because a coroutine keeps its
  // parameters in its own frame but not the captures of its closure.
  aio::run([](BridgePeers* self, std::vector<std::pair<std::string, json::Json>> servers,
              std::function<aio::Awaitable<void>()> body) -> aio::Awaitable<void> {
    MCPLinkManager& manager = *self->store().mcp_link_manager;
    std::exception_ptr failure;
    try {
      for (auto& [name, definition] : servers) {
        self->store().mcp_servers[name] = definition;
        std::shared_ptr<SafeSession> session = co_await manager.get_session(name, definition);
        self->app_.sessions[name] = session;
      }
      co_await body();
    } catch (...) {
      // co_await is not allowed inside a catch handler, so the exception is kept, the servers are
      // closed, and only then is it thrown again.
      failure = std::current_exception();
    }
    self->app_.sessions.clear();
    co_await manager.aclose();
    if (failure) std::rethrow_exception(failure);
  }(this, std::move(servers), std::move(body)));
}

}  // namespace vilmep::testing
