/*
 * Builds the texts of the HTTP errors: a printable name for each kind, the message of a status
 * error and the shortened body that a caller may ask for. The full body stays in StatusError, and
 * the shortening is done afresh on each quoted_body() call.
 */
#include "base/http/error.hpp"

namespace http {
namespace {

// Up to `limit` bytes of `body`, cut at a UTF-8 boundary, control characters as "?".
std::string quote_body(std::string_view body, std::size_t limit) {
  std::size_t n = body.size() <= limit ? body.size() : limit;
  // Steps back while the first byte left out continues a character. "aé" is 61 C3 A9: with limit
  // 2, A9 moves n to 1, C3 starts a character, and the result is "a...".
  while (n > 0 && n < body.size() && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80)
    --n;
  std::string out;
  out.reserve(n + 3);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    out.push_back(c < 0x20 || c == 0x7f ? (c == '\n' || c == '\t' ? ' ' : '?') : body[i]);
  }
  if (n < body.size()) out += "...";
  return out;
}

std::string status_message(int status, std::string_view what) {
  return "HTTP status " + std::to_string(status) + " for " + std::string(what);
}

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidRequest:
      return "invalid request";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kUnresolvedName:
      return "unresolved name";
    case ErrorKind::kProxyRefused:
      return "proxy refused";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kStatus:
      return "status";
    case ErrorKind::kRefusedAddress:
      return "refused address";
    case ErrorKind::kUnsupportedCoding:
      return "unsupported coding";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

StatusError::StatusError(int status, std::string body, std::string_view what)
    : Error(ErrorKind::kStatus, status_message(status, what)),
      status_(status),
      body_(std::move(body)) {}

std::string StatusError::quoted_body() const {
  return quote_body(body_, kMaxQuotedBody);
}

}  // namespace http
