/*
 * Converts a host name, alone or inside a URL, to ASCII with libidn2. The first non-ASCII host
 * makes idn() load the library and keep its function table for the rest of the process; ASCII
 * hosts return before that. with_ascii_host finds the host with parse_url, converts it through
 * ascii_domain and lets libcurl's URL functions put the address together again.
 */
#include "base/http/domain_name.hpp"

#include <algorithm>
#include <memory>

#include <dlfcn.h>
#include <idn2.h>

#include "base/http/error.hpp"
#include "base/http/internal/curl_library.hpp"
#include "base/http/url.hpp"

namespace http {
namespace {

// The soname of the libidn2 ABI the header describes.
constexpr const char* kLibraryName = "libidn2.so.0";

// decltype only reads the header's declarations, so the program gets the exact signatures without
// linking libidn2.
struct IdnLibrary {
  decltype(&::idn2_to_ascii_8z) to_ascii = nullptr;
  decltype(&::idn2_free) free = nullptr;
  decltype(&::idn2_strerror) strerror = nullptr;
};

// Never closed; null members when the library or one of its functions is missing.
IdnLibrary load() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return {};
  IdnLibrary lib;
  lib.to_ascii = reinterpret_cast<decltype(lib.to_ascii)>(dlsym(handle, "idn2_to_ascii_8z"));
  lib.free = reinterpret_cast<decltype(lib.free)>(dlsym(handle, "idn2_free"));
  lib.strerror = reinterpret_cast<decltype(lib.strerror)>(dlsym(handle, "idn2_strerror"));
  // All or nothing: ascii_domain tests to_ascii alone before it uses all three.
  if (!lib.to_ascii || !lib.free || !lib.strerror) return {};
  return lib;
}

const IdnLibrary& idn() {
  // A failed load is kept as well: load() returns an empty table instead of throwing, so it is not
  // tried again.
  static const IdnLibrary library = load();
  return library;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One conversion; the library's code, and `out` on success.
int convert(const IdnLibrary& lib, const std::string& host, int flags, std::string& out) {
  char* converted = nullptr;
  const int rc = lib.to_ascii(host.c_str(), &converted, flags);
  if (rc == IDN2_OK && converted != nullptr) out = converted;
  lib.free(converted);
  return rc;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

}  // namespace

std::string ascii_domain(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  const IdnLibrary& lib = idn();
  if (!lib.to_ascii) {
    throw Error(ErrorKind::kInvalidRequest,
                std::string("names beyond ASCII need ") + kLibraryName + ", which is missing");
  }
  const std::string name(host);
  std::string out;
  // As browsers map names; a few that only the older transitional mapping takes still go.
  int rc = convert(lib, name, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, out);
  // Only a disallowed character earns the second try; if that fails too, its code is the one
  // reported.
  if (rc == IDN2_DISALLOWED) rc = convert(lib, name, IDN2_NFC_INPUT | IDN2_TRANSITIONAL, out);
  if (rc != IDN2_OK) {
    throw Error(ErrorKind::kInvalidRequest,
                std::string("the host name is not a valid domain name: ") + lib.strerror(rc));
  }
  return out;
}

std::string with_ascii_host(std::string_view url) {
  const UrlParts parts = parse_url(url);
  if (is_ascii(parts.host)) return std::string(url);
  const std::string host = ascii_domain(parts.host);
  const auto& lib = internal::curl();
  UrlHandle u(lib.url(), lib.url_cleanup);
  const std::string text(url);
  char* rebuilt = nullptr;
  // The order matters: a null handle stops the chain, the whole address is parsed first, and only
  // then is its host replaced.
  if (!u ||
      lib.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      lib.url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      lib.url_get(u.get(), CURLUPART_URL, &rebuilt, 0) != CURLUE_OK || rebuilt == nullptr) {
    throw Error(ErrorKind::kInvalidRequest, "invalid address: " + redact_url(url));
  }
  std::string out(rebuilt);
  lib.free(rebuilt);
  return out;
}

}  // namespace http
