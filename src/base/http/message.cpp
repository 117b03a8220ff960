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

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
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
