// The `fetch_url` agent tool: reads a web page or another text resource for the model. It
// downloads a URL once (at most MAX_BYTES of its body, TLS verified, only http and https,
// redirects not followed), decodes the body to text, turns HTML into Markdown unless `raw` is
// set, keeps the results in the page cache and answers one window of the text, in code points,
// below a header naming the URL and the title:
//
//   fetch_url(json::Json{{"url", "example.com"}}) ==
//       "URL: https://example.com\nTitle: Example\nReturning chars 0 to 9999 from 25000 total "
//       "available\n\n# Example\n..."
//
// Every outcome of the download, failures included, is an answer in that layout, its content
// "ERROR: " and a fixed message (a network error says why where the client knows: a host name
// that does not resolve, a proxy's refusal with its status). A download ends at kFetchDeadline
// however slowly its bytes keep coming. This machine's own addresses and every address that is
// not globally reachable (loopback, private, shared, link-local, reserved, documentation,
// unspecified, multicast, and IPv6 forms carrying such an IPv4 address; see
// http/address_class.hpp) are refused, judged on the address actually connected to (behind a
// proxy, on the addresses the name resolves to here: http/client.hpp, and the proxy asked by
// name unless kStrictProxyEnv is true), unless kAllowPrivateAddressesEnv is "1". A host name in any
// script is fetched by its ASCII form. The body is decoded as a browser decodes it
// (html/page_encoding.hpp). A page whose conversion to Markdown passes the converter's work budget
// (html::Limits) is answered with an error that names the limit and points to `raw`; its text stays
// cached for that. What leaves the tool as an error: arguments it cannot bind
// (std::invalid_argument), a `start_index` or `num_chars` without an integer value outside the
// download's guard (std::invalid_argument), and aio::Cancelled when a stop is requested during the
// download, which then ends at once; a stop during the conversion ends it too. Synchronous: it
// blocks its thread (a worker of the tool loop) for the download, on an event loop of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/tools/page_cache.hpp"

namespace vilmep::ai::tools {

// The HTTP time-out of every phase of a download.
inline constexpr std::chrono::seconds DEFAULT_TIMEOUT{120};

// The Accept header of a download when `raw` is not set.
inline constexpr std::string_view ACCEPT_HEADER =
    "text/markdown, text/x-markdown;q=0.9, text/plain;q=0.8, text/html;q=0.7, */*;q=0.5";

// The longest one download may take as a whole, on top of the time-out of each phase.
inline constexpr std::chrono::seconds kFetchDeadline{60};

// Set to "1", lets the tool fetch from this machine and its local networks.
inline constexpr const char* kAllowPrivateAddressesEnv = "VILMEP_FETCH_ALLOW_PRIVATE_ADDRESSES";
// Set true (1, true, yes or on, in any case), asks a proxy for the address judged here, never a
// name (http::ClientOptions, pin_proxied_targets); false when unset, empty or 0, false, no or
// off. Any other value refuses every download with an error that names the setting.
inline constexpr const char* kStrictProxyEnv = "VILMEP_FETCH_PROXY_STRICT";

struct FetchOptions {
  std::chrono::milliseconds timeout{DEFAULT_TIMEOUT};
  std::chrono::milliseconds deadline{kFetchDeadline};
  // Unset: as kAllowPrivateAddressesEnv says.
  std::optional<bool> allow_private_addresses;
  // Null: the process-wide page_cache().
  PageCache* cache = nullptr;
  // A stop request ends the download at once (aio::Cancelled), or the conversion of HTML to
  // Markdown early.
  std::stop_token stop;
};

// `arguments`: an object with "url" (required), "raw", "start_index" and "num_chars", or a list
// of one to four of them in that order.
std::string fetch_url(const json::Json& arguments, const FetchOptions& options = {});

// The registry entry: a synchronous tool named "fetch_url".
Tool fetch_url_tool();

// The window of `content`: `num_chars` code points from `start_index` (negative counts as 0;
// `num_chars` 0 or less: to the end). Throws std::invalid_argument for a value without an
// integer value.
std::string slice_content(std::string_view content, const json::Json& start_index,
                          const json::Json& num_chars);

// The note on the window's place in the whole, or nullopt when the window is all there is.
std::optional<std::string> maybe_build_note_line(const json::Json& start_index,
                                                 std::string_view slice_text,
                                                 std::size_t full_representation_len,
                                                 std::optional<std::int64_t> remote_total,
                                                 bool truncated_by_cap);

std::string format_output(std::string_view url, std::string_view title, std::string_view content,
                          const std::optional<std::string>& note_line = std::nullopt);

std::string error_output(std::string_view url, std::string_view title, std::string_view message,
                         const std::optional<std::string>& note_line = std::nullopt);

}  // namespace vilmep::ai::tools
