// /mcp: `/mcp list` prints every configured MCP server with its transport, discovery and
// connection state and last error, then the configuration diagnostics; `/mcp reload` asks the
// application to re-read .vilmep/mcp.json and prints its report lines.
//
//   background_task(command_handlers::mcp_cmd(context, {"list"}), "mcp");   // from the dispatcher
//
// Exactly one word, "list" or "reload" in any letter case; anything else prints the usage line.
// The command itself starts, connects and loads nothing. Every failure of the listing or the
// reload becomes a fixed red line (never the error's own text); only cancellation and a missing
// session record reach the caller. Loop thread.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep {
struct SessionStore;
}  // namespace vilmep

namespace vilmep::command_handlers {

aio::Awaitable<void> mcp_cmd(CommandContext context, std::vector<std::string> params = {});

// Prints a status report (as get_mcp_health_report gives it); throws for a malformed report.
void print_server_status(const json::Json& report);

// One "  Configuration: <text>" line per diagnostic.
void print_configuration_diagnostics(const json::Json& diagnostics);

}  // namespace vilmep::command_handlers
