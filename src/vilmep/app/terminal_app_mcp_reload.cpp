// The MCP configuration reload: re-reads the file, closes and forgets changed and removed
// servers, stores the new configuration and leaves added and changed servers pending.

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/json/compare.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/app/internal/mcp_reload_steps.hpp"
#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

namespace {

// The server names, each as the user can read it whatever it holds.
std::string joined_or_none(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::vector<std::string> shown;
  for (const std::string& name : names)
    shown.push_back(text::quote_unprintable_name(name));
  return fmt::format("{}", fmt::join(shown, ", "));
}

}  // namespace

McpServerChanges _mcp_server_changes(const json::Json& previous, const json::Json& current) {
  McpServerChanges changes;
  for (const auto& [name, definition] : current.items()) {
    if (!previous.contains(name)) changes.added.insert(name);
  }
  for (const auto& [name, definition] : previous.items()) {
    auto now = current.find(name);
    if (now == current.end()) {
      changes.removed.insert(name);
    } else if (!json::same_value(definition, *now)) {
      changes.changed.insert(name);
    }
  }
  return changes;
}

std::vector<std::string> _mcp_reload_report(const std::set<std::string>& added,
                                            const std::set<std::string>& removed,
                                            const std::set<std::string>& changed,
                                            const std::vector<std::string>& diagnostics,
                                            const std::vector<std::string>& failures) {
  std::vector<std::string> lines = {
      "MCP configuration reloaded.",
      "Added: " + joined_or_none(added),
      "Removed: " + joined_or_none(removed),
      "Changed: " + joined_or_none(changed),
  };
  for (const std::string& name : failures)
    lines.push_back("Failure: Unable to close MCP server " + text::quote_unprintable_name(name) +
                    ".");
  for (const std::string& diagnostic : diagnostics) {
    const bool server_failure = diagnostic.starts_with("MCP server ");
    lines.push_back((server_failure ? "Failure: " : "Configuration warning: ") + diagnostic);
  }
  if (!added.empty() || !changed.empty()) {
    lines.emplace_back("New and changed servers will connect when MCP tools are next needed.");
  }
  return lines;
}

aio::Awaitable<std::vector<std::string>> AppMcp::reload_mcp_configuration() {
  aio::Task<> load = store_.tasks.current_mcp_settings_task;
  const bool inside_load = load.valid() && aio::current_task() == load;
  if (load.valid() && !inside_load) co_await aio::shield(load);

  // A server that starts otherwise now (confined or not, another program) counts as changed.
  const std::map<std::string, StdioLaunch> previous_launches = launches_;
  config::McpSettings settings;
  bool read_failed = false;
  try {
    settings = co_await read_accepted_mcp_settings();
  } catch (...) {
    aio::rethrow_if_cancelled();
    read_failed = true;
  }
  if (read_failed) {
    std::vector<std::string> lines = {"Failure: Unable to load .vilmep/mcp.json."};
    co_return lines;
  }

  if (_has_fatal_mcp_diagnostic(settings.diagnostics)) {
    std::vector<std::string> lines = {
        "Failure: Configuration was not applied because .vilmep/mcp.json could not be read or "
        "parsed."};
    lines.insert(lines.end(), settings.diagnostics.begin(), settings.diagnostics.end());
    co_return lines;
  }

  aio::Semaphore::Guard held = co_await mcp_reload_lock_.acquire();
  co_return co_await _apply_mcp_reload(std::move(settings.servers), std::move(settings.diagnostics),
                                       previous_launches);
}

aio::Awaitable<std::vector<std::string>> AppMcp::_apply_mcp_reload(
    json::Json servers, std::vector<std::string> diagnostics,
    std::map<std::string, StdioLaunch> previous_launches) {
  const json::Json previous = store_.mcp_servers;
  McpServerChanges changes = _mcp_server_changes(previous, servers);
  // Those stopped while the question waited were servers all along: they start again as changed
  // ones, or go.
  for (const std::string& name : std::exchange(stopped_for_question_, {})) {
    changes.added.erase(name);
    (servers.contains(name) ? changes.changed : changes.removed).insert(name);
  }
  for (const auto& [name, definition] : previous.items()) {
    if (!servers.contains(name) || changes.changed.contains(name)) continue;
    const auto before = previous_launches.find(name);
    const auto now = launches_.find(name);
    const bool was = before != previous_launches.end();
    const bool is = now != launches_.end();
    if (was != is ||
        (was && (before->second.program != now->second.program ||
                 before->second.confinement.has_value() != now->second.confinement.has_value())))
      changes.changed.insert(name);
  }

  std::set<std::string> closing = changes.removed;
  closing.insert(changes.changed.begin(), changes.changed.end());
  std::vector<std::string> failures = co_await _invalidate_mcp_servers(closing);

  store_.mcp_servers = std::move(servers);
  store_.mcp_diagnostics = diagnostics;
  store_.mcp_settings_loaded = true;
  store_.mcp_pending_servers.insert(changes.added.begin(), changes.added.end());
  store_.mcp_pending_servers.insert(changes.changed.begin(), changes.changed.end());
  _reset_reloaded_server_status(changes.added, changes.changed, changes.removed);
  co_return _mcp_reload_report(changes.added, changes.removed, changes.changed, diagnostics,
                               failures);
}

aio::Awaitable<bool> AppMcp::stop_server(std::string server_name) {
  co_await stop_discovery(server_name);  // so that it writes no record or entry of the old server
  bool ended = false;
  try {
    std::shared_ptr<MCPLinkManager> manager = store_.mcp_link_manager;
    ended = co_await manager->close_server(server_name);
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
  mcp_server_sessions_.erase(server_name);
  store_.mcp_pending_servers.erase(server_name);
  co_return ended;
}

aio::Awaitable<std::vector<std::string>> AppMcp::_invalidate_mcp_servers(
    std::set<std::string> server_names) {
  std::vector<std::string> failures;
  for (const std::string& name : server_names) {
    const bool ended = co_await stop_server(name);
    if (!ended) failures.push_back(name);
    if (store_.mcp_resource_cache.is_object()) store_.mcp_resource_cache.erase(name);
    if (store_.mcp_tool_registry.is_object()) {
      ai::mcp_bridge::remove_server_tools(store_.mcp_tool_registry, name);
    }
  }
  co_return failures;
}

void AppMcp::_reset_reloaded_server_status(const std::set<std::string>& added,
                                           const std::set<std::string>& changed,
                                           const std::set<std::string>& removed) {
  for (const std::string& name : removed)
    store_.mcp_server_status.erase(name);
  for (const std::set<std::string>* names : {&added, &changed}) {
    for (const std::string& name : *names)
      store_.mcp_server_status[name] = pending_status_record();
  }
}

}  // namespace vilmep
