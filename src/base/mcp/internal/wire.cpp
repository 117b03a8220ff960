#include "base/mcp/internal/wire.hpp"

#include <charconv>

#include "base/mcp/errors.hpp"
#include "base/text/utf8.hpp"

namespace mcp::internal {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The integer at text[pos...] when a delimiter (or the end) follows it.
std::optional<std::int64_t> integer_at(std::string_view text, std::size_t pos) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data() + pos, end, value);
  if (ec != std::errc() || (stop != end && !is_space(*stop) && *stop != ',' && *stop != '}')) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  if (!text::is_valid_utf8(text)) return json::try_parse(text::to_valid_utf8(text), kMaxDepth);
  return json::try_parse(text, kMaxDepth);
}

std::optional<std::int64_t> unreadable_answer_id(std::string_view text) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && is_space(text[pos]))
      ++pos;
  };
  skip_space();
  if (pos == text.size() || text[pos] != '{') return std::nullopt;
  std::size_t depth = 0;
  std::optional<std::int64_t> id;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t start = ++pos;
      while (pos < text.size() && text[pos] != '"')
        pos += text[pos] == '\\' ? 2 : 1;
      if (pos >= text.size()) break;  // cut off inside a string
      const std::string_view name = text.substr(start, pos - start);
      ++pos;
      if (depth != 1) continue;
      skip_space();
      if (pos == text.size() || text[pos] != ':') continue;  // a value, not a member name
      ++pos;
      skip_space();
      if (name == "method") return std::nullopt;
      if (name == "id") id = integer_at(text, pos);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
    ++pos;
  }
  return id;
}

std::exception_ptr unreadable_answer() {
  return std::make_exception_ptr(MalformedResponse("an answer that is not readable JSON-RPC"));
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
