// The errors of the HTTP client. Every failure of a request is an http::Error with a kind, so
// that callers can tell a time-out from a refused connection from an error status:
//
//   try { ... } catch (const http::StatusError& e) {   // the server answered outside 2xx
//     if (e.status() == 402) ...; use(e.body());
//   } catch (const http::Error& e) {                   // no usable answer
//     if (e.kind() == http::ErrorKind::kTimeout) ...;
//   }
//
// Cancellation is never an http::Error: a cancelled request ends with aio::Cancelled.
// Messages name the method and the address without its query, user name or password, and never
// a header or a body: an error body may echo what the request carried, and messages end up in
// log lines. A caller that shows a status error's body does so deliberately, through body() or
// quoted_body() (at most the first kMaxQuotedBody bytes, control characters replaced).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http {

enum class ErrorKind {
  kInvalidRequest,  // refused before sending: bad address, scheme, plain http, header value
  kConnect,         // connection refused or reset, proxy failure
  kUnresolvedName,  // the host's name resolves to no address
  kProxyRefused,    // the proxy answered the request for a tunnel with an error status
  kTls,             // TLS handshake or certificate verification failed
  kTimeout,         // connect time-out, or no data for longer than the read time-out
  kProtocol,        // malformed reply, too many redirects, bad event stream
  kTooLarge,        // the reply body exceeded the size cap, or its headers the library's limit
  kStatus,          // the server answered with a status outside 2xx (http::StatusError)
  kRefusedAddress,  // only public addresses were allowed and the host resolved to another one
  kUnsupportedCoding,  // the reply's body comes in a content coding the client cannot undo
};

// The kind's name for messages and test output: "timeout", "connect", ...
std::string_view to_string(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class StatusError : public Error {
 public:
  static constexpr std::size_t kMaxQuotedBody = 300;

  // `what` names the request, e.g. "POST https://host/path".
  StatusError(int status, std::string body, std::string_view what);

  int status() const noexcept { return status_; }
  // The whole reply body (as far as the size cap allowed).
  const std::string& body() const noexcept { return body_; }
  // The start of the body for a message: at most kMaxQuotedBody bytes, cut at a UTF-8 boundary
  // ("..." marks a cut), control characters replaced.
  std::string quoted_body() const;

 private:
  int status_;
  std::string body_;
};

}  // namespace http
