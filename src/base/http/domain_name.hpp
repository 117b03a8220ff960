// Domain names in any script, turned into the ASCII form that name lookups, proxies and TLS use,
// as a browser turns them: IDNA 2008 with Unicode TR46's non-transitional mapping (libidn2), so
// "Bücher.test" becomes "xn--bcher-kva.test". Whatever judges or reaches a host judges and
// reaches this form.
//
//   http::ascii_domain("bücher.test") == "xn--bcher-kva.test"
//   http::with_ascii_host("http://bücher.test/a?b") == "http://xn--bcher-kva.test/a?b"
//   http::with_ascii_host("https://example.com/ü") == "https://example.com/ü"   // host unchanged
//
// The conversion takes UTF-8 whatever the process's locale says. libidn2 is loaded on first use
// (the program's start does not wait for it); when it cannot be loaded, names beyond ASCII are
// refused and ASCII ones pass as they are. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace http {

// `host` (UTF-8) in its ASCII form; an ASCII host as it is. Throws http::Error (kInvalidRequest)
// when it is not a valid domain name in any script, or the library is missing.
std::string ascii_domain(std::string_view host);

// `url` with its host in ASCII form; `url` itself when the host is ASCII already. Throws
// http::Error (kInvalidRequest) when the address cannot be parsed or its host not converted.
std::string with_ascii_host(std::string_view url);

}  // namespace http
