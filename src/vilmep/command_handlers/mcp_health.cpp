/*
 * Joins two session tables by server name, the configured definitions and the recorded status,
 * into one JSON report. The connection state comes from the link manager, and the recorded status
 * only refines it. The one suspension is the wait for a running load at the start; everything
 * after it runs without yielding, so on the loop thread the tables cannot change while they are
 * walked.
 */
#include "vilmep/command_handlers/mcp_health.hpp"

#include <string>

#include "base/aio/task.hpp"

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

namespace {

aio::Awaitable<void> wait_for_existing_load(SessionStore& state) {
  aio::Task<> load = state.tasks.current_mcp_settings_task;
  if (!load.valid()) co_return;
  // A load that asks for the report from inside its own task would otherwise wait for itself and
  // never finish.
  if (load == aio::current_task()) co_return;
  // The shield keeps a cancelled report from cancelling the load, which others may still need.
  co_await aio::shield(load);
}

json::Json member_or(const json::Json& record, const char* name, json::Json fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(name);
  return it == record.end() ? fallback : *it;
}

std::string type_text(const json::Json& definition) {
  const json::Json type = member_or(definition, "type", nullptr);
  // Only an absent "type" is "unknown": an explicit null gets past this test and shows as "null"
  // through dump().
  if (type.is_null() && !(definition.is_object() && definition.contains("type"))) return "unknown";
  return type.is_string() ? type.get<std::string>() : type.dump();
}

json::Json server_status(SessionStore& state, const std::string& server_name,
                         const json::Json& definition) {
  const json::Json record = member_or(state.mcp_server_status, server_name.c_str(), json::Json());
  std::string connection = state.mcp_link_manager->get_server_status(server_name);
  // A recorded "pending" replaces only "not connected"; any other answer of the manager wins over
  // the record.
  if (connection == "not connected" && member_or(record, "connection", nullptr) == "pending") {
    connection = "pending";
  }
  json::Json entry = {{"name", server_name},
                      {"type", type_text(definition)},
                      {"discovery", member_or(record, "discovery", "not started")},
                      {"connection", connection}};
  const json::Json error = member_or(record, "error", nullptr);
  if (json::is_truthy(error)) entry["error"] = error;
  return entry;
}

}  // namespace

aio::Awaitable<json::Json> get_mcp_health_report(SessionStore& state) {
  co_await wait_for_existing_load(state);
  json::Json servers = json::Json::array();
  if (state.mcp_servers.is_object()) {
    for (const auto& [name, definition] : state.mcp_servers.items())
      servers.push_back(server_status(state, name, definition));
  }
  json::Json diagnostics = json::Json::array();
  for (const std::string& diagnostic : state.mcp_diagnostics)
    diagnostics.push_back(diagnostic);
  co_return json::Json{{"servers", servers}, {"diagnostics", diagnostics}};
}

}  // namespace vilmep
