// The error kinds of the MCP bridge's checks.
//
//   throw BridgeTypeError("MCP tool arguments must be an object.");   // a value of the wrong kind
//   throw BridgeValueError("MCP tool call rationale must not be blank.");  // wrong value
//   throw BridgeError("Unable to connect to MCP server 'fs'. ...", std::current_exception());
//
// BridgeError is the runtime failure of a load or an invocation (the invocation diagnostic
// among them); `cause` holds the underlying failure when there is one, never shown to anybody.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vilmep::ai::mcp_bridge {

class BridgeTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class BridgeValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class BridgeError : public std::runtime_error {
 public:
  explicit BridgeError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause(std::move(cause)) {}
  std::exception_ptr cause;
};

}  // namespace vilmep::ai::mcp_bridge
