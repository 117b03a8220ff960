#include "base/mcp/internal/wire.hpp"

namespace mcp::internal {

std::optional<Json> parse_json(std::string_view text) {
  return json::try_parse(text, kMaxDepth);
}

std::string to_wire(const Json& message) {
  return json::dumps_compact(message, /*ensure_ascii=*/false);
}

bool is_message(const Json& message) {
  if (!message.is_object()) return false;
  auto version = message.find("jsonrpc");
  return version != message.end() && *version == "2.0";
}

}  // namespace mcp::internal
