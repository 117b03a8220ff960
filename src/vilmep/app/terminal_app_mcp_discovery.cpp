// The application's MCP discoveries: one background task per server, the readiness wait that
// waits for them only so long, and the session request's wait for its own server alone.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

aio::Awaitable<void> AppMcp::ensure_mcp_bridge_ready() {
  co_await settle_mcp_configuration();
  std::vector<RunningDiscovery> running;
  for (const auto& [name, discovery] : discoveries_) {
    if (!discovery.task.done() && discovery.task != aio::current_task()) {
      running.push_back(discovery);
    }
  }
  // Each discovery is waited for until discovery_wait after its start, in whichever phase it
  // is: starting its server, initializing or listing.
  for (const RunningDiscovery& discovery : running) {
    const auto left = discovery.started + discovery_wait_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) continue;
    std::vector<aio::AnyTask> tasks = {discovery.task};
    co_await aio::wait_all(std::move(tasks), std::chrono::ceil<std::chrono::milliseconds>(left));
  }
}

aio::Awaitable<void> AppMcp::settle_mcp_configuration() {
  aio::Task<> load = store_.tasks.current_mcp_settings_task;
  if (load.valid() && load.cancelled()) {
    store_.tasks.current_mcp_settings_task = aio::Task<>();
    load = aio::Task<>();
  }
  if (!load.valid() && !store_.mcp_settings_loaded) {
    start_configuration_load();
    load = store_.tasks.current_mcp_settings_task;
  }
  const bool inside_load = load.valid() && aio::current_task() == load;
  if (load.valid() && !inside_load) co_await aio::shield(load);

  if (!store_.mcp_pending_servers.empty()) {
    aio::Semaphore::Guard held = co_await mcp_reload_lock_.acquire();
    _discover_pending_mcp_servers();
  }
}

bool AppMcp::discovering(const std::string& server_name) const {
  auto it = discoveries_.find(server_name);
  return it != discoveries_.end() && !it->second.task.done();
}

bool AppMcp::stop_discoveries() {
  bool stopped = false;
  for (const auto& [name, discovery] : discoveries_) {
    if (discovery.task.done()) continue;
    discovery.task.cancel();
    stopped = true;
  }
  return stopped;
}

void AppMcp::start_discovery(const std::string& server_name, aio::Awaitable<void> work) {
  if (auto it = discoveries_.find(server_name); it != discoveries_.end()) it->second.task.cancel();
  aio::Task<> task = start_own_task(std::move(work), "mcp-discovery");
  discoveries_[server_name] = RunningDiscovery{task, std::chrono::steady_clock::now()};
}

aio::Awaitable<void> AppMcp::stop_discovery(std::string server_name) {
  auto it = discoveries_.find(server_name);
  if (it == discoveries_.end()) co_return;
  aio::Task<> task = it->second.task;
  discoveries_.erase(it);
  task.cancel();
  std::vector<aio::AnyTask> tasks = {task};
  co_await aio::wait_all(std::move(tasks));
}

aio::Awaitable<void> AppMcp::wait_for_discovery(std::string server_name) {
  auto it = discoveries_.find(server_name);
  if (it == discoveries_.end()) co_return;
  aio::Task<> task = it->second.task;
  if (task.done() || task == aio::current_task()) co_return;
  std::vector<aio::AnyTask> tasks = {task};
  co_await aio::wait_all(std::move(tasks));
}

aio::Awaitable<void> AppMcp::_discover_configured_server(std::string server_name) {
  bool discovered = false;
  std::string why;
  try {
    std::shared_ptr<SafeSession> session = co_await _load_configured_mcp_session(server_name);
    discovered = co_await ai::mcp_bridge::refresh_mcp_server_tools(&store_.mcp_tool_registry,
                                                                   server_name, session, &why);
  } catch (...) {
    aio::rethrow_if_cancelled();  // the loader has recorded why there is no session
  }
  if (discovered) order_registry_by_configuration();
  record_initial_discovery_result(server_name, discovered, why);
  co_await take_in_start_writes(server_name);
}

void AppMcp::order_registry_by_configuration() {
  json::Json& registry = store_.mcp_tool_registry;
  std::map<std::string, std::vector<std::string>> by_server;
  for (const auto& [alias, record] : registry.items()) {
    const json::Json server = ai::mcp_bridge::field(record, "server_name");
    if (server.is_string()) by_server[server.get<std::string>()].push_back(alias);
  }
  json::Json ordered = json::Json::object();
  for (const auto& [name, definition] : store_.mcp_servers.items()) {
    auto aliases = by_server.find(name);
    if (aliases == by_server.end()) continue;
    for (const std::string& alias : aliases->second)
      ordered[alias] = std::move(registry[alias]);
  }
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    if (!ordered.contains(it.key())) ordered[it.key()] = std::move(it.value());
  }
  registry = std::move(ordered);
}

}  // namespace vilmep
