// The network and byte work of the URL fetch tool: normalising the model's URL, the capped GET,
// reading the Content-Type, decoding the body to text, recognising HTML and taking its title.
//
//   std::string url = normalize_url(json::Json("example.com/a"));  // "https://example.com/a"
//   DownloadResult r = co_await download_with_cap(client, url, std::nullopt);
//   auto [mime, charset] = parse_content_type(r.content_type_header);
//   std::string text = decode_body(*r.content_bytes, charset, mime == "text/html", false);
//
// None of these writes a log record or keeps state. Failures come back as empty or absent
// values; only download_with_cap lets errors through: the HTTP client's (http::Error, a
// time-out being ErrorKind::kTimeout) and cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/aio/awaitable.hpp"
#include "base/http/client.hpp"
#include "base/json/json.hpp"

namespace vilmep::ai::tools {

// The most body bytes one download keeps (5 MiB).
inline constexpr std::size_t MAX_BYTES = 5 * 1024 * 1024;

struct DownloadResult {
  std::optional<std::string> content_bytes;  // absent for a status of 400 or more
  // Every Content-Type header's value, joined by ", " (http::content_type_of).
  std::optional<std::string> content_type_header;
  int status_code = 0;
  std::optional<std::int64_t> remote_total;  // the Content-Length, when it parses
  bool truncated_by_cap = false;
};

// The URL with "https://" in front unless it starts with a scheme ("letters://"), surrounding
// white space removed; empty text for a value that is not text or is blank.
std::string normalize_url(const json::Json& url);

// GETs `url` through `client`, sending `headers` when given, and keeps at most MAX_BYTES of the
// body (the rest is never read). For a status of 400 or more the body is not read at all. A
// redirect is not followed: its own body is the content.
aio::Awaitable<DownloadResult> download_with_cap(http::Client& client, std::string url,
                                                 std::optional<http::Headers> headers);

// (media type, charset), both lower case, from the Content-Type values as the Fetch standard
// extracts a MIME type (http/mime_type.hpp: the last valid type wins); either may be absent.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_content_type(
    const std::optional<std::string>& ct_header);

// The text of a body as a browser decodes it (html/page_encoding.hpp): its byte-order mark, the
// header's charset, for HTML a <meta> declaration, else UTF-8; invalid bytes as U+FFFD. `cut`:
// the body was cut at MAX_BYTES, so a character left incomplete there is left out. Valid UTF-8 is
// kept in place: pass the body with std::move to spare a copy.
std::string decode_body(std::string data, const std::optional<std::string>& header_charset,
                        bool html, bool cut);

// Whether the first 2048 characters hold "<html" or "<!doctype" (any case).
bool looks_like_html(const std::optional<std::string>& text);

// The longest title kept, in code points.
inline constexpr std::size_t kMaxTitleChars = 300;

// The document's title (html::title: its title element, on one line, references replaced), cut
// to kMaxTitleChars (then ending in "…"); empty when there is none.
std::string extract_title_from_html(std::string_view html_text);

}  // namespace vilmep::ai::tools
