// The message channel beneath an MCP client session: standard input/output of a child process
// (mcp::StdioTransport) or Streamable HTTP (mcp::StreamableHttpTransport).
//
// A transport carries whole JSON-RPC messages. The session sends with send() and pulls what the
// server sends with receive(), one reader at a time. A transport that learns that one request
// failed without an answer (an HTTP error status for that POST, an answer it could not read)
// reports it as kRequestFailed for
// that request's id, so the session fails only that request; the end of the connection arrives
// once as kClosed, and every receive() after it answers kClosed again.
//
// Loop-thread only. close() ends the connection (and, for a child process, the process); after it
// send() throws mcp::ConnectionClosed.
#pragma once

#include <exception>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace mcp {

using Json = json::Json;

struct Inbound {
  enum class Kind { kMessage, kRequestFailed, kClosed };
  Kind kind = Kind::kClosed;
  Json message;  // kMessage: the message; kRequestFailed: the id of the request that failed
  std::exception_ptr error;  // kRequestFailed: why; kClosed: why, or null for a plain end
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Hands one message to the server. Throws mcp::ConnectionClosed once the transport is closed,
  // or the failure of the channel (a broken pipe).
  virtual aio::Awaitable<void> send(Json message) = 0;

  // The next message or event from the server.
  virtual aio::Awaitable<Inbound> receive() = 0;

  // Ends the connection. Never throws for the peer's failure; cancellation passes.
  virtual aio::Awaitable<void> close() = 0;

  // The protocol version agreed by initialize, for transports that send it with every message.
  virtual void set_protocol_version(const std::string& /*version*/) {}
};

}  // namespace mcp
