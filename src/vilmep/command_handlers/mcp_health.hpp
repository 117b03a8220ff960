// A read-only snapshot of every configured MCP server for `/mcp list`: its name, transport type,
// tool-discovery state, connection state and last error, plus the diagnostics of the last MCP
// configuration load.
//
//   Json report = co_await get_mcp_health_report(context.session);
//   // {"servers": [{"name": "docs", "type": "stdio", "discovery": "discovered",
//   //               "connection": "connected"}], "diagnostics": []}
//
// It starts nothing (no load, server, session or discovery): it only waits, behind a shield,
// for a configuration load that is already running (never for itself), and then reads the
// session in one piece. A definition contributes only its "type": no command, argument,
// environment, URL or header enters the report. An entry has "error" only when the recorded
// error is non-empty. Errors and cancellation of the awaited load pass to the caller. Loop
// thread only.
#pragma once

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

struct SessionStore;

aio::Awaitable<json::Json> get_mcp_health_report(SessionStore& state);

}  // namespace vilmep
