/*
 * Cuts a byte stream into lines and lines into events. feed finds the line ends, take_line stores
 * each field, and a blank line makes dispatch emit what was gathered. An unfinished line, the
 * event's fields and a trailing CR are kept between calls, so chunk borders do not matter.
 */
#include "base/http/sse.hpp"

#include "base/http/error.hpp"

namespace http {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  std::size_t pos = 0;
  // An empty chunk leaves the flag set, so the LF is still expected in the next one.
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk[0] == '\n') pos = 1;  // the LF of a CRLF split across chunks
  }
  while (pos < chunk.size()) {
    std::size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(chunk.substr(pos));
      check_size();
      break;
    }
    std::string_view piece = chunk.substr(pos, end - pos);
    if (line_.empty()) {
      take_line(piece, out);
    } else {
      line_.append(piece);
      // Moving the line out empties line_ before take_line runs; otherwise check_size would count
      // its bytes twice, in line_ and in data_.
      std::string line = std::move(line_);
      line_.clear();
      take_line(line, out);
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos == chunk.size()) {
        // The line was already taken, so its event is not delayed; only a possible LF is left to
        // skip.
        after_cr_ = true;
      } else if (chunk[pos] == '\n') {
        ++pos;
      }
    }
  }
  return out;
}

// The last id and the retry value remain readable afterwards.
void SseParser::finish() {
  line_.clear();
  data_.clear();
  type_.clear();
  after_cr_ = false;
}

void SseParser::take_line(std::string_view line, std::vector<SseEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  }
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line[0] == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    check_size();
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Fifteen digits always fit in a long long, so stoll cannot overflow. A bad value leaves the
    // earlier retry_ in place.
    bool digits = !value.empty() && value.size() <= 15;
    for (char c : value)
      digits = digits && c >= '0' && c <= '9';
    if (digits) retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
  }
}

void SseParser::dispatch(std::vector<SseEvent>& out) {
  if (data_.empty()) {
    type_.clear();
    return;
  }
  // Two lines "a" and "b" are stored as "a\nb\n" and become "a\nb". A lone empty "data:" line
  // stored "\n", so it passes the test above and gives empty data.
  data_.pop_back();  // the "\n" after the last data line
  SseEvent ev;
  if (!type_.empty()) ev.type = std::move(type_);
  ev.data = std::move(data_);
  ev.id = last_id_;
  out.push_back(std::move(ev));
  // A moved-from string has an unspecified value, so both are cleared for the next event.
  data_.clear();
  type_.clear();
}

void SseParser::check_size() const {
  if (line_.size() + data_.size() > max_event_bytes_) {
    throw Error(ErrorKind::kTooLarge,
                "server-sent event larger than " + std::to_string(max_event_bytes_) + " bytes");
  }
}

}  // namespace http
