// Internals of src/base/mcp: reading and writing JSON-RPC messages as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/mcp/transport.hpp"

namespace mcp::internal {

// Nesting deeper than this makes a message unreadable. A tool's input schema costs two levels
// per level of its own (an object and its "properties") inside the five of a tools/list answer,
// so schemas over a hundred levels deep are read.
inline constexpr std::size_t kMaxDepth = 256;

// The JSON value in `text`, invalid UTF-8 read as U+FFFD; none when it is not JSON (or nested too
// deeply).
std::optional<Json> parse_json(std::string_view text);

// For text that parse_json cannot read: the integer "id" of its outermost object when that object
// has no "method" (requests from the server number their own ids), so that the request it answers
// can fail at once. Found by a scan that tolerates what the parser refuses (too deep, cut off).
std::optional<std::int64_t> unreadable_answer_id(std::string_view text);

// The failure of a request whose answer could not be read.
std::exception_ptr unreadable_answer();

// The compact one-line form (UTF-8 kept; invalid UTF-8 inside strings replaced).
std::string to_wire(const Json& message);

// Whether `message` has the shape of a JSON-RPC message of any kind.
bool is_message(const Json& message);

}  // namespace mcp::internal
