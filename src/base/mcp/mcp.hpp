// The MCP (Model Context Protocol) client: JSON-RPC 2.0 sessions with MCP servers over standard
// input/output or Streamable HTTP.
//
//   auto transport = mcp::StdioTransport::start({.command = "server"});
//   auto session = mcp::ClientSession::start(transport);
//   co_await session->initialize();
//   mcp::Json tools = co_await session->list_tools();
//
// See session.hpp (the protocol), transport.hpp (the channel beneath), stdio.hpp and
// streamable_http.hpp (the two transports) and errors.hpp (what fails how).
#pragma once

#include "base/mcp/errors.hpp"
#include "base/mcp/session.hpp"
#include "base/mcp/stdio.hpp"
#include "base/mcp/streamable_http.hpp"
#include "base/mcp/transport.hpp"
