// Internals of http::LocalServer: how a request's body is framed, and how far a request that is
// still arriving has come. Do not include from outside src/base/http.
//
// The server's gathering thread holds each connection until its whole request (head and body) is
// in, or until enough is in to refuse it, so that a serving thread never waits for a client:
//
//   RequestArrival arrival(limits.max_head_bytes, limits.max_body_bytes);
//   buffer += received;
//   if (arrival.whole(buffer)) hand_over(...);                       // serve it now
//   else if (arrival.awaits_continue()) send("HTTP/1.1 100 Continue\r\n\r\n");
//
// Both readers here resume where they stopped when the buffer has grown, so the work over all
// calls is linear in what arrived, however it is cut up. Not thread-safe: one owner at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/message.hpp"

namespace http::internal {

inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// `s` without the spaces and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view s);

// The declared body length: 0 without a Content-Length, nullopt when it is malformed or the
// copies disagree.
std::optional<std::size_t> content_length(const Headers& headers);

// Two Host headers or two Transfer-Encoding fields: whichever copy one reader takes, another may
// take the other (a host check passed with one name, a body framed two ways).
bool is_ambiguous(const Headers& headers);

// Reads a chunked body (chunks, the last chunk, trailers, the blank line) from the front of a
// buffer that may still grow.
class ChunkedReader {
 public:
  static constexpr int kNeedMore = -1;

  // `keep`: collect the decoded bytes in body(); otherwise only check the framing.
  explicit ChunkedReader(bool keep) : keep_(keep) {}

  // Reads on from where the last call stopped in `in` (the same buffer, grown). Answers 0 once
  // the body is whole, kNeedMore while it is not, or the status to refuse it with: 400 for a
  // malformed chunk, 413 past `max_body` decoded bytes or when the framing takes more than
  // `max_body` and 64 KiB, 431 for too many trailers.
  int step(std::string_view in, std::size_t max_body);

  std::string& body() { return body_; }

 private:
  bool keep_;
  std::size_t pos_ = 0;
  std::size_t size_ = 0;  // decoded bytes so far
  bool trailers_ = false;
  std::size_t trailer_lines_ = 0;
  std::string body_;
};

// How far one request in a connection's buffer has come.
class RequestArrival {
 public:
  RequestArrival(std::size_t max_head_bytes, std::size_t max_body_bytes)
      : max_head_(max_head_bytes), max_body_(max_body_bytes) {}

  // Whether `buffer` (all the connection sent, grown since the last call) holds a whole request,
  // or enough to refuse it (a head that is too long or malformed, a body framing the server does
  // not take or a body over the limit).
  bool whole(std::string_view buffer);

  // Whether the head is in (or enough to refuse it).
  bool head_in() const { return head_in_; }

  // Whether the head is in and `received` bytes (head and all) hold some of the body.
  bool body_begun(std::size_t received) const { return head_in_ && received > body_start_; }

  // Whether the head is in, asks for "100 Continue", and the body is not whole yet.
  bool awaits_continue() const { return expects_continue_ && !done_; }

 private:
  // Reads the head once it is complete; false while it is not.
  bool take_head(std::string_view buffer);

  std::size_t max_head_;
  std::size_t max_body_;
  bool head_in_ = false;
  bool done_ = false;
  bool expects_continue_ = false;
  std::size_t whole_size_ = 0;  // with a Content-Length: the request's length in bytes
  std::size_t body_start_ = 0;
  std::optional<ChunkedReader> chunks_;
};

}  // namespace http::internal
