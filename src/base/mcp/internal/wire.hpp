// Internals of src/base/mcp: reading and writing JSON-RPC messages as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/mcp/transport.hpp"

namespace mcp::internal {

// Nesting deeper than this makes a message unreadable.
inline constexpr std::size_t kMaxDepth = 64;

// The JSON value in `text`, or none when it is not JSON (or nested too deeply).
std::optional<Json> parse_json(std::string_view text);

// The compact one-line form (UTF-8 kept; invalid UTF-8 inside strings replaced).
std::string to_wire(const Json& message);

// Whether `message` has the shape of a JSON-RPC message of any kind.
bool is_message(const Json& message);

}  // namespace mcp::internal
