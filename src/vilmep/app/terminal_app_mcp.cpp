#include "vilmep/app/terminal_app_mcp.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/app/internal/mcp_reload_steps.hpp"
#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kUnexpectedLoadError =
    "Unable to load .vilmep/mcp.json due to an unexpected error.";
constexpr std::string_view kConnectFailure = "Unable to connect to this server.";
constexpr std::string_view kDiscoverFailure = "Unable to discover tools from this server.";

// The record's text for a failed discovery; `why` is its cause, when it is known.
std::string discovery_failure_text(std::string why) {
  if (why.empty()) return std::string(kDiscoverFailure);
  if (why.ends_with('.')) why.pop_back();
  return "Unable to discover tools from this server: " + why + ".";
}

std::vector<std::string> server_names(const json::Json& servers) {
  std::vector<std::string> names;
  for (const auto& [name, definition] : servers.items())
    names.push_back(name);
  return names;
}

}  // namespace

AppMcp::AppMcp(TerminalAppInterface& app, SessionStore& store, AppMcpScreen* screen)
    : app_(app), store_(store), screen_(screen) {}

AppMcp::~AppMcp() {
  unwatch_project_writes();
  own_tasks_.cancel_all();
}

json::Json AppMcp::pending_status_record() {
  return json::Json{{"connection", "pending"}, {"discovery", "pending"}};
}

json::Json& AppMcp::status_record(const std::string& server_name) {
  return store_.mcp_server_status.at(server_name);
}

void AppMcp::start_configuration_load() {
  store_.tasks.current_mcp_settings_task =
      start_own_task(_load_mcp_configuration(), "mcp-settings");
}

aio::Task<> AppMcp::start_own_task(aio::Awaitable<void> work, std::string name) {
  if (screen_ != nullptr) return screen_->start_background_task(std::move(work), std::move(name));
  aio::Task<> task = aio::spawn(std::move(work), std::move(name));
  own_tasks_.add(task);
  return task;
}

aio::Awaitable<void> AppMcp::_load_mcp_configuration() {
  config::McpSettings settings;
  try {
    settings = co_await read_accepted_mcp_settings();
  } catch (...) {
    aio::rethrow_if_cancelled();
    settings = config::McpSettings{};
    settings.diagnostics.emplace_back(kUnexpectedLoadError);
  }

  store_.mcp_servers = settings.servers;
  store_.mcp_diagnostics = settings.diagnostics;
  json::Json statuses = json::Json::object();
  for (const auto& [name, definition] : settings.servers.items())
    statuses[name] = pending_status_record();
  store_.mcp_server_status = std::move(statuses);
  store_.mcp_pending_servers.clear();
  store_.mcp_settings_loaded = true;
  mcp_server_sessions_.clear();

  // Every server is discovered by a task of its own, so that one slow server holds up no other;
  // the load ends once they have started.
  store_.mcp_tool_registry = json::Json::object();
  for (const std::string& name : server_names(settings.servers))
    start_discovery(name, _discover_configured_server(name));

  // Named once, at start, on the screen too: a definition left out would otherwise show only in
  // /mcp list.
  logging::Logger& log = logging::get_logger("vilmep.terminal_app");
  for (const std::string& diagnostic : settings.diagnostics) {
    log.warning("{}", diagnostic);
    cout(fmt::format("\n{}", text::strip_control_sequences(diagnostic)), "yellow");
  }
}

void AppMcp::_discover_pending_mcp_servers() {
  // The set keeps its names sorted; each leaves it just before its own discovery starts.
  std::vector<std::string> names(store_.mcp_pending_servers.begin(),
                                 store_.mcp_pending_servers.end());
  for (const std::string& name : names) {
    store_.mcp_pending_servers.erase(name);
    start_discovery(name, _discover_pending_server(name));
  }
}

aio::Awaitable<void> AppMcp::_discover_pending_server(std::string server_name) {
  json::Json& record = status_record(server_name);
  record["connection"] = "connecting";
  record["discovery"] = "discovering";
  record["error"] = "";

  SessionAttempt attempt = co_await _try_configured_mcp_session(server_name);
  if (attempt.failure) {
    _record_mcp_connection_failure(server_name, attempt.failure);
  } else {
    mcp_server_sessions_[server_name] = attempt.session;
    std::string why;
    bool refreshed = co_await ai::mcp_bridge::refresh_mcp_server_tools(
        &store_.mcp_tool_registry, server_name, attempt.session, &why);
    _record_mcp_discovery_result(server_name, refreshed, why);
  }
  co_await take_in_start_writes(server_name);
}

void AppMcp::_record_initial_discovery_results(const json::Json& servers,
                                               const std::vector<std::string>& failures) {
  for (const auto& [name, definition] : servers.items()) {
    const bool failed = std::find(failures.begin(), failures.end(), name) != failures.end();
    record_initial_discovery_result(name, !failed);
  }
}

void AppMcp::record_initial_discovery_result(const std::string& server_name, bool discovered,
                                             const std::string& why) {
  json::Json& record = status_record(server_name);
  if (discovered) {
    record["discovery"] = "discovered";
    record["error"] = "";
    return;
  }
  record["discovery"] = "failed";
  if (!record.contains("error") || record["error"] == "") {
    record["error"] = discovery_failure_text(why);
  }
}

void AppMcp::_record_mcp_discovery_result(const std::string& server_name, bool discovered,
                                          const std::string& why) {
  json::Json& record = status_record(server_name);
  record["discovery"] = discovered ? "discovered" : "failed";
  record["connection"] = store_.mcp_link_manager->get_server_status(server_name);
  record["error"] = discovered ? std::string() : discovery_failure_text(why);
}

void AppMcp::_record_mcp_connection_failure(const std::string& server_name,
                                            std::exception_ptr error) {
  json::Json& record = status_record(server_name);
  record["connection"] = "disconnected";
  record["discovery"] = "failed";
  record["error"] = kConnectFailure;
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const MCPServerError& e) {
    record["error"] = e.what();
  } catch (...) {
    // Any other error keeps the fixed text: its own text may carry remote or process details.
  }
}

bool _has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics) {
  constexpr std::string_view kFatalMarkers[] = {config::kMcpUnreadable, config::kMcpMalformed,
                                                config::kMcpNotObject,
                                                config::kMcpServersNotObject};
  for (const std::string& diagnostic : diagnostics) {
    for (std::string_view marker : kFatalMarkers) {
      if (diagnostic.starts_with(marker)) return true;
    }
  }
  return false;
}

aio::Awaitable<std::shared_ptr<SafeSession>> AppMcp::_get_configured_mcp_session(
    std::string server_name) {
  // A server that runs unconfined starts only on a yes that has seen every change of the files
  // it could load (a call asks first; a discovery leaves it to that question).
  if (runs_unconfined(server_name) && asks_before_start())
    throw MCPServerError("MCP server " + text::quote_unprintable_name(server_name) +
                         " waits for your answer: a file it could load changed.");
  std::optional<Json> definition;
  if (store_.mcp_servers.contains(server_name)) definition = store_.mcp_servers[server_name];
  std::shared_ptr<MCPLinkManager> manager = store_.mcp_link_manager;
  co_return co_await manager->get_session(server_name, definition);
}

aio::Awaitable<AppMcp::SessionAttempt> AppMcp::_try_configured_mcp_session(
    std::string server_name) {
  SessionAttempt attempt;
  try {
    attempt.session = co_await _get_configured_mcp_session(server_name);
  } catch (...) {
    aio::rethrow_if_cancelled();
    attempt.failure = std::current_exception();
  }
  co_return attempt;
}

aio::Awaitable<std::shared_ptr<SafeSession>> AppMcp::_load_configured_mcp_session(
    std::string server_name) {
  SessionAttempt attempt = co_await _try_configured_mcp_session(server_name);
  if (attempt.failure) {
    _record_mcp_connection_failure(server_name, attempt.failure);
    std::rethrow_exception(attempt.failure);
  }
  mcp_server_sessions_[server_name] = attempt.session;
  json::Json& record = status_record(server_name);
  record["connection"] = "connected";
  record["error"] = "";
  co_return attempt.session;
}

aio::Awaitable<std::shared_ptr<SafeSession>> AppMcp::acquire_mcp_session(std::string server_name) {
  co_await settle_mcp_configuration();
  co_await wait_for_discovery(server_name);
  co_await ask_again_if_covered_files_written(server_name);
  std::shared_ptr<SafeSession> cached;
  if (auto it = mcp_server_sessions_.find(server_name); it != mcp_server_sessions_.end()) {
    cached = it->second;
  }

  SessionAttempt attempt = co_await _try_configured_mcp_session(server_name);
  if (attempt.failure) {
    mcp_server_sessions_.erase(server_name);
    if (store_.mcp_server_status.contains(server_name)) {
      _record_mcp_connection_failure(server_name, attempt.failure);
    }
    ai::mcp_bridge::remove_server_tools(store_.mcp_tool_registry, server_name);
    std::rethrow_exception(attempt.failure);
  }
  std::shared_ptr<SafeSession> session = std::move(attempt.session);
  if (session == cached) co_return session;

  std::string why;
  bool refreshed = co_await ai::mcp_bridge::refresh_mcp_server_tools(&store_.mcp_tool_registry,
                                                                     server_name, session, &why);
  if (refreshed) {
    mcp_server_sessions_[server_name] = session;
  } else {
    mcp_server_sessions_.erase(server_name);
  }
  if (store_.mcp_server_status.contains(server_name)) {
    _record_mcp_discovery_result(server_name, refreshed, why);
  }
  if (!refreshed) {
    logging::get_logger().warning("Unable to refresh tools from MCP server {}.",
                                  text::py_repr(server_name));
  }
  co_return session;
}

aio::Awaitable<void> AppMcp::aclose(std::optional<Seconds> timeout) {
  // Discoveries stop first, then the cached handles go: they keep the servers' transports,
  // which belong to the loop.
  std::vector<std::string> discovering;
  for (const auto& [name, discovery] : discoveries_)
    discovering.push_back(name);
  for (const std::string& name : discovering)
    co_await stop_discovery(name);
  mcp_server_sessions_.clear();
  std::shared_ptr<MCPLinkManager> manager = store_.mcp_link_manager;
  co_await manager->aclose(timeout);
}

}  // namespace vilmep
