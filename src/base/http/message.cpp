/*
 * Turns methods and statuses into text, tests and finds header names, and makes an exception of a
 * failed reply. Nothing here keeps state. Header lookup is a linear scan built on
 * same_header_name, and raise_for_status combines ok() with describe_request from the URL code to
 * word its error.
 */
#include "base/http/message.hpp"

#include <strings.h>

#include "base/http/error.hpp"
#include "base/http/url.hpp"

namespace http {

std::string_view to_string(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kHead:
      return "HEAD";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  // Reached only when `method` holds a value outside the enumerators. With no default in the
  // switch, compilers can warn about an enumerator that lacks a case.
  return "GET";
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // As unsigned char, bytes from 0x80 lie above all three ranges whether plain char is signed or
    // not.
    const auto u = static_cast<unsigned char>(c);
    const bool letter_or_digit =
        (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    if (!letter_or_digit && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

bool same_header_name(std::string_view a, std::string_view b) {
  // Sizes are compared first: a string_view need not end in NUL, and equal sizes keep strncasecmp
  // within both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (same_header_name(h.name, name)) {
      return h.value;
    }
  }
  return std::nullopt;
}

void Response::raise_for_status() const {
  if (ok()) return;
  // describe_request leaves the user, password and query of the address out of the description.
  throw StatusError(status, body, describe_request(method, url));
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace http
