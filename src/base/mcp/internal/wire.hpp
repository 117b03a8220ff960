// Internals of src/base/mcp: reading and writing JSON-RPC messages as text.
#pragma once

#include <chrono>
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

// A message holding more values than this (each scalar, array and object) is unreadable: its
// text's size alone does not bound what it costs once parsed (a million empty strings are 3 MB
// of text). A listing page of the largest tool schemas stays well below it.
inline constexpr std::size_t kMaxValues = 1'000'000;

// The JSON value in `text`, invalid UTF-8 read as U+FFFD; none when it is not JSON (or nested too
// deeply, or holds more than kMaxValues values).
std::optional<Json> parse_json(std::string_view text);

// Whether `text` is a notification: its outermost object has a "method" member and no "id".
// Found by a scan that builds nothing, so that what the client does not use costs no parse.
bool is_notification_text(std::string_view text);

// Bounds the rate at which a peer's notifications are read: past kNotificationBytesPerWindow
// within one window, the reader pauses until the window ends, so that a flood costs the client a
// bounded share of its time (the peer waits on its own full pipe meanwhile).
inline constexpr std::size_t kNotificationBytesPerWindow = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kNotificationWindow{250};

class NotificationBudget {
 public:
  // Counts a skipped notification of `bytes` read at `now`; answers how long the reader must
  // pause (zero: none).
  std::chrono::steady_clock::duration count(
      std::size_t bytes,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t bytes_ = 0;
};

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
