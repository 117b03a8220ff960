#include "base/http/internal/request_framing.hpp"

#include <charconv>

#include "base/http/local_server.hpp"

namespace http::internal {
namespace {

// The longest chunk-size or trailer line, and the most trailer lines.
constexpr std::size_t kMaxChunkLine = 4096;
constexpr std::size_t kMaxTrailerLines = 64;
// What the framing (chunk lines, line ends, trailers) of a chunked body may take beyond the body's
// own bound, so that the bytes a connection sends are bounded as a whole, not line by line.
constexpr std::size_t kFramingAllowance = 64 * 1024;

}  // namespace

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> content_length(const Headers& headers) {
  std::optional<std::size_t> length;
  for (const Header& h : headers) {
    if (!same_header_name(h.name, "content-length")) continue;
    std::size_t value = 0;
    const char* end = h.value.data() + h.value.size();
    auto [ptr, ec] = std::from_chars(h.value.data(), end, value);
    if (h.value.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  return length.value_or(0);
}

bool is_ambiguous(const Headers& headers) {
  int hosts = 0;
  int codings = 0;
  for (const Header& h : headers) {
    hosts += same_header_name(h.name, "host") ? 1 : 0;
    codings += same_header_name(h.name, "transfer-encoding") ? 1 : 0;
  }
  return hosts > 1 || codings > 1;
}

int ChunkedReader::step(std::string_view in, std::size_t max_body) {
  for (;;) {
    if (pos_ - size_ > max_body + kFramingAllowance) return 413;
    const std::size_t end = in.find("\r\n", pos_);
    if (end == std::string_view::npos) return in.size() - pos_ > kMaxChunkLine ? 400 : kNeedMore;
    if (end - pos_ > kMaxChunkLine) return 400;
    const std::string_view line = in.substr(pos_, end - pos_);
    if (trailers_) {
      pos_ = end + 2;
      if (line.empty()) return 0;
      if (++trailer_lines_ > kMaxTrailerLines) return 431;
      continue;
    }
    const std::string_view digits = trim_ows(line.substr(0, line.find(';')));
    std::size_t size = 0;
    const char* last = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), last, size, 16);
    if (digits.empty() || ec != std::errc() || ptr != last) return 400;
    if (size == 0) {
      trailers_ = true;
      pos_ = end + 2;
      continue;
    }
    if (size > max_body - size_) return 413;
    const std::size_t data = end + 2;
    if (in.size() - data < size + 2) return kNeedMore;  // the chunk line is read again then
    if (in.compare(data + size, 2, "\r\n") != 0) return 400;
    if (keep_) body_.append(in.substr(data, size));
    size_ += size;
    pos_ = data + size + 2;
  }
}

bool RequestArrival::whole(std::string_view buffer) {
  if (!done_ && !head_in_ && !take_head(buffer)) return false;
  if (done_) return true;
  if (chunks_) {
    done_ = chunks_->step(buffer.substr(body_start_), max_body_) != ChunkedReader::kNeedMore;
  } else {
    done_ = buffer.size() >= whole_size_;
  }
  return done_;
}

bool RequestArrival::take_head(std::string_view buffer) {
  const std::size_t head_end = buffer.find(kHeadEnd);
  if (head_end == std::string_view::npos) {
    if (buffer.size() <= max_head_ + kHeadEnd.size()) return false;
    head_in_ = done_ = true;  // longer than a head may be: refused at once
    return true;
  }
  head_in_ = true;
  const std::optional<RequestHead> head =
      head_end > max_head_ ? std::nullopt : parse_request_head(buffer.substr(0, head_end));
  if (!head || is_ambiguous(head->headers)) {
    done_ = true;
    return true;
  }
  body_start_ = head_end + kHeadEnd.size();
  const std::optional<std::string> coding = find_header(head->headers, "transfer-encoding");
  if (coding) {
    done_ = find_header(head->headers, "content-length") || !same_header_name(*coding, "chunked");
    if (!done_) chunks_.emplace(/*keep=*/false);
  } else {
    const std::optional<std::size_t> length = content_length(head->headers);
    done_ = !length || *length > max_body_;
    if (length) whole_size_ = body_start_ + *length;
  }
  const std::optional<std::string> expect = find_header(head->headers, "expect");
  expects_continue_ = expect && same_header_name(*expect, "100-continue");
  return true;
}

}  // namespace http::internal
