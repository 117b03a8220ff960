// A parser of Server-Sent Events (the text/event-stream format): feed it the body's bytes in
// chunks of any size and it hands back the complete events.
//
//   http::SseParser parser;
//   while (std::optional<std::string> chunk = co_await stream.read())
//     for (http::SseEvent& ev : parser.feed(*chunk)) handle(ev.type, ev.data, ev.id);
//
// Follows the format's rules: lines end in CRLF, LF or CR (also split across chunks); a leading
// byte-order mark is dropped; "event", "data", "id" and "retry" fields, one space after the colon
// removed; several "data" lines join with "\n"; lines starting with ":" are comments; a blank
// line dispatches, but only when data was given (an event with an empty "data:" line counts);
// an "id" holding NUL is ignored; "retry" takes only ASCII digits; an unfinished event at the
// end of the stream is dropped. Not thread-safe; one parser per stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct SseEvent {
  std::string type = "message";  // the "event" field, "message" when none was given
  std::string data;
  std::string id;  // the last event id in effect when the event was dispatched

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  static constexpr std::size_t kDefaultMaxEventBytes = 16 * 1024 * 1024;

  // An event (or a single line) larger than `max_event_bytes` makes feed() throw
  // http::Error (kTooLarge).
  explicit SseParser(std::size_t max_event_bytes = kDefaultMaxEventBytes)
      : max_event_bytes_(max_event_bytes) {}

  // Parses `chunk` and returns the events it completed, in order.
  std::vector<SseEvent> feed(std::string_view chunk);

  // The end of the stream: drops any unfinished event and line.
  void finish();

  // The last "id" seen (kept across events, as the format says).
  const std::string& last_event_id() const noexcept { return last_id_; }
  // The last valid "retry" value, if any.
  std::optional<std::chrono::milliseconds> retry() const noexcept { return retry_; }

 private:
  void take_line(std::string_view line, std::vector<SseEvent>& out);
  void dispatch(std::vector<SseEvent>& out);
  void check_size() const;

  std::size_t max_event_bytes_;
  std::string line_;
  std::string data_;
  std::string type_;
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
  bool after_cr_ = false;
  bool first_line_ = true;
};

}  // namespace http
