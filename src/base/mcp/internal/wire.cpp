#include "base/mcp/internal/wire.hpp"

namespace mcp::internal {

std::optional<Json> parse_json(std::string_view text) {
  try {
    bool too_deep = false;
    auto depth_check = [&too_deep](int depth, Json::parse_event_t, Json&) {
      if (depth > static_cast<int>(kMaxDepth)) too_deep = true;
      return !too_deep;
    };
    Json value = Json::parse(text.begin(), text.end(), depth_check);
    if (too_deep) return std::nullopt;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string to_wire(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_message(const Json& message) {
  if (!message.is_object()) return false;
  auto version = message.find("jsonrpc");
  return version != message.end() && *version == "2.0";
}

}  // namespace mcp::internal
