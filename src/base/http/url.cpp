/*
 * Parses, shortens and resolves addresses with libcurl's URL functions, reached through curl(),
 * and encodes text by hand. Each function that parses makes its own handle, so no parsing state is
 * shared between calls. Errors quote addresses only through redact_url, which never throws
 * http::Error itself but returns a fixed text for an address it cannot parse.
 */
#include "base/http/url.hpp"

#include <cctype>
#include <memory>

#include <strings.h>

#include "base/http/error.hpp"
#include "base/http/internal/curl_library.hpp"

namespace http {
namespace {

using internal::curl;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The handle carries libcurl's cleanup as its deleter. It may be null when the allocation fails,
// so callers test it before use.
UrlHandle make_handle() {
  const auto& lib = curl();
  return UrlHandle(lib.url(), lib.url_cleanup);
}

// Returns an empty string both for a part the address lacks and for a failed read. libcurl
// allocates the text, so it is copied and then released with libcurl's own free.
std::string take_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl().url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl().free(value);
  return out;
}

bool set_url(CURLU* u, std::string_view url) {
  std::string text(url);
  // c_str() would end at an embedded NUL, and only the beginning of the address would be parsed.
  if (text.find('\0') != std::string::npos) return false;
  // The flag admits schemes this libcurl cannot transfer, so success here does not mean that the
  // scheme is usable.
  return curl().url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The high four bits come first: 0xE4 becomes "%E4".
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

std::string form_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace

UrlParts parse_url(std::string_view url) {
  UrlHandle u = make_handle();
  if (!u || !set_url(u.get(), url)) {
    throw Error(ErrorKind::kInvalidRequest, "invalid address: " + redact_url(url));
  }
  UrlParts parts;
  parts.scheme = take_part(u.get(), CURLUPART_SCHEME);
  for (char& c : parts.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  parts.host = take_part(u.get(), CURLUPART_HOST);
  // Empty when the address writes no port; no default is filled in.
  parts.port = take_part(u.get(), CURLUPART_PORT);
  parts.path = take_part(u.get(), CURLUPART_PATH);
  if (parts.path.empty()) parts.path.push_back('/');
  if (parts.host.empty()) {
    throw Error(ErrorKind::kInvalidRequest, "address has no host: " + redact_url(url));
  }
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  if (host == "[::1]") return true;
  // 127.x.y.z in dotted decimal.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

std::string redact_url(std::string_view url) {
  UrlHandle u = make_handle();
  if (!u || !set_url(u.get(), url)) return "<invalid address>";
  std::string out =
      take_part(u.get(), CURLUPART_SCHEME) + "://" + take_part(u.get(), CURLUPART_HOST);
  std::string port = take_part(u.get(), CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  std::string path = take_part(u.get(), CURLUPART_PATH);
  return out + (path.empty() ? "/" : path);
}

std::string describe_request(Method method, std::string_view url) {
  return std::string(to_string(method)) + " " + redact_url(url);
}

std::string resolve_url(std::string_view base, std::string_view reference) {
  UrlHandle u = make_handle();
  std::string ref(reference);
  if (!u || !set_url(u.get(), base) || ref.find('\0') != std::string::npos ||
      curl().url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw Error(ErrorKind::kProtocol, "invalid redirect address from " + redact_url(base));
  }
  return take_part(u.get(), CURLUPART_URL);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". Unlike form_escape, a space becomes
  // "%20", not "+".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Even a field with empty name and value adds "=", so `out` is empty only before the first
    // field. The pairs ("a b", "1") and ("c", "&") give "a+b=1&c=%26".
    if (!out.empty()) out.push_back('&');
    out += form_escape(name) + "=" + form_escape(value);
  }
  return out;
}

}  // namespace http
