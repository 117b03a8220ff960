// The failures the MCP client raises itself. Failures of the layers beneath pass through as they
// are: process::SpawnError when a standard input/output server cannot be started,
// std::system_error when its pipe breaks, http::Error (and http::StatusError) from Streamable
// HTTP, aio::TimeoutError when a request's time limit passes. Cancellation is aio::Cancelled.
//
//   try { co_await session->call_tool("echo", args); }
//   catch (const mcp::RpcError& e) { /* the server answered with an error: e.code() */ }
//   catch (const mcp::ConnectionClosed&) { /* the server went away; the outcome is unknown */ }
//
// Texts may quote what a server sent (an error message, a version): show them only after
// removing control sequences, and never to somebody who must not see the server's answers.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace mcp {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered a request with a JSON-RPC error object. what() is the server's message.
class RpcError : public Error {
 public:
  RpcError(int code, const std::string& message) : Error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The connection ended, or the session was closed, before an answer arrived; also raised for a
// request on a closed session. Whether a request in flight took effect is unknown.
class ConnectionClosed : public Error {
 public:
  ConnectionClosed() : Error("Connection closed") {}
};

// A reply that does not follow the protocol: not JSON-RPC, a result of the wrong shape, an HTTP
// reply with a content type the transport does not speak.
class MalformedResponse : public Error {
 public:
  using Error::Error;
};

// A standard input/output server sent a line longer than the client reads of one line
// (StdioOptions::max_line_bytes): the connection ends. bound() is that length in bytes.
class LineTooLong : public MalformedResponse {
 public:
  explicit LineTooLong(std::size_t bound)
      : MalformedResponse("a message line longer than " + std::to_string(bound) + " bytes"),
        bound_(bound) {}
  std::size_t bound() const noexcept { return bound_; }

 private:
  std::size_t bound_;
};

// The server answered initialize with a protocol version this client does not speak (a newer
// revision, or nonsense). version() is what the server sent.
class UnsupportedProtocolVersion : public Error {
 public:
  explicit UnsupportedProtocolVersion(std::string version);
  const std::string& version() const noexcept { return version_; }

 private:
  std::string version_;
};

}  // namespace mcp
