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
  return "GET";
}

bool same_header_name(std::string_view a, std::string_view b) {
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
  throw StatusError(status, body, describe_request(method, url));
}

}  // namespace http
