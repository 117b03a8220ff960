/*
 * Converts between JSON-RPC text and Json values, and answers two questions about text without
 * building a value. Both questions share one scan over the outermost object's members: each passes
 * a visitor that notes the names it needs and ends the scan once the answer is settled. The scan
 * does not check the grammar, so it also works on text the bounded parser rejects. The
 * notification budget stands apart and keeps state between calls.
 */
#include "base/mcp/internal/wire.hpp"

#include <charconv>

#include "base/json/bounded_parse.hpp"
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
  // A number that goes on is refused: for 1.5 the parse stops at the point, which is no delimiter,
  // so the id is not read as 1.
  if (ec != std::errc() || (stop != end && !is_space(*stop) && *stop != ',' && *stop != '}')) {
    return std::nullopt;
  }
  return value;
}

// Calls `visit(name, pos)` for each member name of the outermost object, `pos` at the start of
// its value, until `visit` answers false. Tolerates what the parser refuses (too deep, cut off).
template <class Visit>
void scan_outer_members(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < text.size() && is_space(text[pos]))
      ++pos;
  };
  skip_space();
  if (pos == text.size() || text[pos] != '{') return;
  std::size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      const std::size_t start = ++pos;
      // A backslash skips two characters, so an escaped quote does not end the string; pos may
      // then land past the end.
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
      // The value is not skipped: the loop goes on from its first character, which keeps depth
      // right when it is an object or array.
      if (!visit(name, pos)) return;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
    ++pos;
  }
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  const json::ParseBounds bounds{.max_depth = kMaxDepth, .max_values = kMaxValues};
  if (!text::is_valid_utf8(text)) {
    return json::try_parse_bounded(text::to_valid_utf8(text), bounds);
  }
  return json::try_parse_bounded(text, bounds);
}

std::optional<std::int64_t> unreadable_answer_id(std::string_view text) {
  std::optional<std::int64_t> id;
  bool method = false;
  scan_outer_members(text, [&](std::string_view name, std::size_t pos) {
    if (name == "method") method = true;
    if (name == "id") id = integer_at(text, pos);
    // Finding an id does not end the scan, since a method may still follow it; of repeated ids the
    // last one counts.
    return !method;
  });
  if (method) return std::nullopt;
  return id;
}

bool is_notification_text(std::string_view text) {
  bool method = false;
  bool id = false;
  scan_outer_members(text, [&](std::string_view name, std::size_t) {
    if (name == "method") method = true;
    if (name == "id") id = true;
    return !id;
  });
  return method && !id;
}

std::chrono::steady_clock::duration NotificationBudget::count(
    std::size_t bytes, std::chrono::steady_clock::time_point now) {
  if (now - window_start_ >= kNotificationWindow) {
    window_start_ = now;
    bytes_ = 0;
  }
  bytes_ += bytes;
  if (bytes_ <= kNotificationBytesPerWindow) return std::chrono::steady_clock::duration::zero();
  const auto pause = window_start_ + kNotificationWindow - now;
  // The next window opens when the pause ends, with nothing charged to it yet. If a window opened
  // at 0 ms and the limit is passed at 100 ms, the pause is 150 ms and the next window starts at
  // 250 ms.
  window_start_ = now + pause;
  bytes_ = 0;
  return pause;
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
