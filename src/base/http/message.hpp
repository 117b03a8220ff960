// Requests and replies of the HTTP client.
//
//   http::Request req{.method = http::Method::kPost, .url = "https://host/fn"};
//   req.headers.push_back({"Content-Type", "application/json"});
//   req.body = R"({"a":1})";
//   http::Response r = co_await client.send(std::move(req));
//   r.raise_for_status();                      // http::StatusError outside 2xx
//   std::optional<std::string> id = r.header("mcp-session-id");
//
// Header names are matched without regard to case; headers keep their order and duplicates.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

enum class Method { kGet, kHead, kPost, kPut, kPatch, kDelete };

// "GET", "POST", ...
std::string_view to_string(Method method);

// The reason phrase of a status for a status line or a message ("OK", "Not Found"; "Status" when
// unknown).
std::string_view reason_phrase(int status);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// Whether two header names (or other ASCII tokens) are the same, ignoring the case of letters.
bool same_header_name(std::string_view a, std::string_view b);

// Whether `s` is a token (a method, a header name, a media type's parts): one or more of the
// letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view s);

// The value of the first header named `name` (any case), or nullopt.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Sent in this order. A value may not hold CR or LF. Without a Content-Type of its own a body
  // goes out with none; "Expect: 100-continue" is never sent.
  Headers headers;
  // No value: no body. A POST without a body sends an empty one (Content-Length: 0).
  std::optional<std::string> body;

  // Per-request settings; an unset one takes the client's (see http::ClientOptions).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::size_t> max_body_bytes;
  std::optional<bool> follow_redirects;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  Method method = Method::kGet;
  // The address that answered (the last one when redirects were followed).
  std::string url;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
  bool ok() const noexcept { return status >= 200 && status < 300; }
  // Throws http::StatusError (carrying the status and the body) unless the status is 2xx.
  void raise_for_status() const;
};

}  // namespace http
