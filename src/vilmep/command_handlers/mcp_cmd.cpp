/*
 * Handles /mcp with a single word: "list" fetches a health report and prints it, "reload" has the
 * terminal app reload the configuration and prints the lines it returns. Text from the report or
 * the reload is cleaned or quoted before it reaches the console. Both catch-all handlers let a
 * cancellation through, so the command can still be stopped, and turn other exceptions into one
 * red line.
 */
#include "vilmep/command_handlers/mcp_cmd.hpp"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/aio/cancel.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/mcp_health.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr std::string_view kMcpSettingsGuidance =
    "Edit <project-root>/.vilmep/mcp.json to configure MCP servers.";

// A report value as text (a text as it is, anything else in its JSON form) without terminal
// control sequences: server names, errors and diagnostics may quote what others wrote.
std::string value_text(const json::Json& value) {
  // A string is taken without its JSON quotes, while other values are dumped: "stdio" gives stdio,
  // and true gives true.
  return text::strip_control_sequences(value.is_string() ? value.get<std::string>() : value.dump());
}

// A server name as the user can read it whatever it holds (a line feed, a right-to-left
// override): quoted when it would not show as it is.
std::string name_text(const json::Json& value) {
  return text::quote_unprintable_name(value.is_string() ? value.get<std::string>() : value.dump());
}

void print_no_servers() {
  cout("\nNo MCP servers are configured. " + std::string(kMcpSettingsGuidance), "yellow");
}

// The member `name` of `entry`; std::out_of_range when it is missing.
const json::Json& required(const json::Json& entry, const char* name) {
  // The exception for a missing member leaves print_server_status and ends in mcp_cmd's red line;
  // entries printed before it stay on the screen.
  return entry.at(name);
}

aio::Awaitable<void> reload_configuration(SessionStore& state) {
  TerminalAppInterface* app = state.tui;
  if (app == nullptr) {
    cout("\nUnable to reload MCP configuration. " + std::string(kMcpSettingsGuidance), "red");
    co_return;
  }
  std::vector<std::string> lines;
  bool failed = false;
  try {
    lines = co_await app->reload_mcp_configuration();
  } catch (...) {
    // Without this the catch-all would swallow a cancellation and report it as a configuration
    // failure.
    aio::rethrow_if_cancelled();
    failed = true;
  }
  if (failed) {
    cout("\nUnable to apply MCP configuration. Check <project-root>/.vilmep/mcp.json.", "red");
    co_return;
  }
  for (const std::string& line : lines)
    cout("\n" + text::strip_control_sequences(line),
         line.starts_with("Failure:") ? "yellow" : "default");
  // Checked after the reload, so it reflects the servers the session holds by then.
  if (state.mcp_servers.empty()) print_no_servers();
}

}  // namespace

void print_configuration_diagnostics(const json::Json& diagnostics) {
  for (const json::Json& diagnostic : diagnostics)
    cout("  Configuration: " + value_text(diagnostic), "yellow");
}

// Prints one line for each server, such as "fs (stdio): Discovery: ok; Connection: ok" for a
// report entry with those values, then the diagnostics, which are shown even when no server is
// configured.
void print_server_status(const json::Json& report) {
  const json::Json& servers = required(report, "servers");
  if (servers.empty()) {
    print_no_servers();
    print_configuration_diagnostics(required(report, "diagnostics"));
    return;
  }
  cout("\nConfigured MCP servers:", "bold");
  for (const json::Json& entry : servers) {
    cout("\n" + name_text(required(entry, "name")) + " (" + value_text(required(entry, "type")) +
         "): Discovery: " + value_text(required(entry, "discovery")) +
         "; Connection: " + value_text(required(entry, "connection")));
    // Unlike the other members `error` is optional: a missing, null or empty one prints no status
    // line.
    auto error = entry.find("error");
    if (error != entry.end() && json::is_truthy(*error)) {
      cout("  Status: " + value_text(*error), "yellow");
    }
  }
  print_configuration_diagnostics(required(report, "diagnostics"));
}

aio::Awaitable<void> mcp_cmd(CommandContext context, std::vector<std::string> params) {
  // Exactly one parameter is accepted, in either case: {"LIST"} becomes "list", while {"list",
  // "x"} or no parameter leaves the word empty and leads to the usage line.
  const std::string word = params.size() == 1 ? text::to_lower(params[0]) : "";
  if (word != "list" && word != "reload") {
    cout("\n" + command_usage("/mcp") +
             ". Edit <project-root>/.vilmep/mcp.json to configure servers.",
         "yellow");
    co_return;
  }
  SessionStore& state = context.session;
  bool failed = false;
  try {
    if (word == "list") {
      json::Json report = co_await get_mcp_health_report(state);
      print_server_status(report);
    } else {
      co_await reload_configuration(state);
    }
  } catch (...) {
    // Cancellations go on to the caller; what remains here are failures of the report or of
    // printing it, and those that reload_configuration did not handle itself.
    aio::rethrow_if_cancelled();
    failed = true;
  }
  if (failed) {
    cout("\nUnable to inspect MCP configuration safely. Check <project-root>/.vilmep/mcp.json.",
         "red");
  }
}

}  // namespace vilmep::command_handlers
