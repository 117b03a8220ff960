#include "vilmep/ai/tools/fetch_url.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "base/aio/future.hpp"
#include "base/aio/loop.hpp"
#include "base/aio/task.hpp"
#include "base/html/markdown.hpp"
#include "base/http/client.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/mime_types.hpp"
#include "vilmep/ai/tools/url_download.hpp"

namespace vilmep::ai::tools {

namespace {

struct FetchArguments {
  json::Json url;
  json::Json raw = false;
  json::Json start_index = 0;
  json::Json num_chars = 10000;
};

FetchArguments bind_arguments(const json::Json& arguments) {
  static constexpr std::string_view kNames[] = {"url", "raw", "start_index", "num_chars"};
  FetchArguments args;
  json::Json* slots[] = {&args.url, &args.raw, &args.start_index, &args.num_chars};
  bool has_url = false;
  if (arguments.is_array()) {
    if (arguments.empty() || arguments.size() > 4) {
      throw std::invalid_argument("fetch_url() takes from 1 to 4 arguments but " +
                                  std::to_string(arguments.size()) + " were given");
    }
    for (std::size_t i = 0; i < arguments.size(); ++i)
      *slots[i] = arguments[i];
    has_url = true;
  } else if (arguments.is_object()) {
    for (const auto& [name, value] : arguments.items()) {
      std::size_t i = 0;
      while (i < 4 && kNames[i] != name)
        ++i;
      if (i == 4) {
        throw std::invalid_argument("fetch_url() got an unexpected keyword argument '" + name +
                                    "'");
      }
      *slots[i] = value;
      has_url = has_url || i == 0;
    }
  } else {
    throw std::invalid_argument("fetch_url() takes its arguments as an object or a list");
  }
  if (!has_url) {
    throw std::invalid_argument("fetch_url() missing 1 required positional argument: 'url'");
  }
  return args;
}

// str(value) as Python writes the argument into the log record.
std::string plain(const json::Json& value) {
  return value.is_string() ? value.get<std::string>() : json::py_repr(value);
}

std::shared_ptr<const std::string> shared(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// The Markdown of an HTML text, or the text itself when the conversion fails; a page refused
// at the converter's limits throws html::ConversionError.
std::string markdown_or_text(const std::string& html_text, std::stop_token stop) {
  try {
    return html::to_markdown(html_text, html::Limits{.stop = std::move(stop)});
  } catch (const html::ConversionError&) {
    throw;
  } catch (const std::exception&) {
    return html_text;
  }
}

std::string refused_output(const std::string& url, const std::string& title,
                           const html::ConversionError& error) {
  return error_output(url, title,
                      std::string("The page could not be converted to Markdown: ") + error.what() +
                          ". Fetch it with raw=true to read its text.");
}

// A window of `content`. The notes of a Markdown window count the Markdown (the page's declared
// length counts its HTML); those of the downloaded text follow the recorded total.
std::string answer_window(const std::string& url, const std::string& title,
                          const std::string& content, const PageEntry& entry,
                          const FetchArguments& args, bool markdown) {
  std::string window = slice_content(content, args.start_index, args.num_chars);
  std::optional<std::string> note =
      maybe_build_note_line(args.start_index, window, text::cp_length(content),
                            markdown ? std::nullopt : entry.remote_total, entry.truncated);
  return format_output(url, title, window, note);
}

constexpr std::string_view kRefusedAddress =
    "Refused to fetch an address of this machine or one that is not globally reachable "
    "(loopback, private, shared, link-local, reserved, documentation, unspecified or multicast). "
    "Set VILMEP_FETCH_ALLOW_PRIVATE_ADDRESSES=1 to allow such addresses.";

bool allows_private_addresses(const FetchOptions& options) {
  if (options.allow_private_addresses) return *options.allow_private_addresses;
  const char* value = std::getenv(kAllowPrivateAddressesEnv);
  return value != nullptr && std::string_view(value) == "1";
}

// kStrictProxyEnv as a truth: unset or empty is false; 1/0, true/false, yes/no and on/off are
// read in any case; any other value is nullopt.
std::optional<bool> strict_proxy_setting() {
  const char* value = std::getenv(kStrictProxyEnv);
  const std::string word = text::to_lower(text::strip(value == nullptr ? "" : value));
  if (word.empty() || word == "0" || word == "false" || word == "no" || word == "off") return false;
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  return std::nullopt;
}

// Why a download is refused while kStrictProxyEnv holds neither truth, its value shown (printable
// ASCII only, and not much of it).
std::string strict_setting_refusal() {
  std::string shown = std::getenv(kStrictProxyEnv);
  for (char& c : shown)
    if (c < ' ' || c > '~' || c == '"') c = '?';
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  return std::string(kStrictProxyEnv) + " is \"" + shown +
         "\", which is neither true nor false: set it to 1, true, yes or on (or 0, false, no or "
         "off) and try again.";
}

// The network error's words, with the reason where the client knows it: a name that resolves
// to nothing, a content coding the client does not decode (named), a body not in its coding or cut
// short, or a proxy's refusal with its
// status (the end of the client's message, which the
// client writes from the status alone).
std::string network_error(const http::Error& e) {
  const std::string said = "Network error occurred while fetching the URL";
  if (e.kind() == http::ErrorKind::kUnresolvedName) {
    return said + ": the host name could not be resolved.";
  }
  const std::string_view what = e.what();
  const std::size_t coding = what.find("the reply's content coding");
  if (e.kind() == http::ErrorKind::kUnsupportedCoding && coding != std::string_view::npos) {
    return said + ": " + std::string(what.substr(coding)) + ".";
  }
  // A body that is not in its coding, or was cut before its compressed data ended.
  const std::size_t body = what.find("the reply's ");
  if (e.kind() == http::ErrorKind::kProtocol && body != std::string_view::npos &&
      what.find(" body ", body) != std::string_view::npos) {
    return said + ": " + std::string(what.substr(body)) + ".";
  }
  const std::size_t refusal = what.find("the proxy refused the request");
  if (e.kind() == http::ErrorKind::kProxyRefused && refusal != std::string_view::npos) {
    return said + ": " + std::string(what.substr(refusal)) + ".";
  }
  return said + ".";
}

// Whether the scheme of a normalised URL ("scheme://...") is http or https.
bool is_web_url(std::string_view url) {
  const std::string scheme = text::to_lower(url.substr(0, url.find("://")));
  return scheme == "http" || scheme == "https";
}

aio::Awaitable<DownloadResult> download(std::string url, std::optional<http::Headers> headers,
                                        std::chrono::milliseconds timeout, bool public_only,
                                        bool strict_proxy) {
  http::ClientOptions options;
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  options.max_body_bytes = std::numeric_limits<std::size_t>::max();
  options.allow_plain_http = true;
  options.public_addresses_only = public_only;
  options.pin_proxied_targets = strict_proxy;
  http::Client client(options);
  DownloadResult result = co_await download_with_cap(client, std::move(url), std::move(headers));
  co_return result;
}

// The download within the overall deadline (aio::TimeoutError past it).
aio::Awaitable<DownloadResult> download_by_deadline(std::string url,
                                                    std::optional<http::Headers> headers,
                                                    FetchOptions options, bool strict_proxy) {
  DownloadResult result =
      co_await aio::wait_for(download(std::move(url), std::move(headers), options.timeout,
                                      !allows_private_addresses(options), strict_proxy),
                             options.deadline);
  co_return result;
}

aio::Awaitable<void> cancel_when_stopped(aio::Future<void> stopped, aio::AnyTask download) {
  co_await stopped;
  download.cancel();
}

// The download, cancelled (its connection closed at once) as soon as `options.stop` is
// requested: then aio::Cancelled.
aio::Awaitable<DownloadResult> download_until_stopped(std::string url,
                                                      std::optional<http::Headers> headers,
                                                      FetchOptions options, bool strict_proxy) {
  const std::stop_token stop = options.stop;
  aio::Task<DownloadResult> download = aio::spawn(
      download_by_deadline(std::move(url), std::move(headers), std::move(options), strict_proxy),
      "fetch_url download");
  aio::Future<void> stopped;
  aio::Task<void> watch = aio::spawn(cancel_when_stopped(stopped, download), "fetch_url stop");
  // Runs on the stopping thread (or here, when the stop came first); the future hands it over.
  std::stop_callback on_stop(stop, [stopped] { stopped.set_result(); });
  DownloadResult done = co_await download;
  watch.cancel();  // when the download fails instead, the loop's shutdown cancels it
  co_return done;
}

// A cached text in the form asked for, without a request: HTML (by sniffing) is converted once
// and its Markdown stored.
std::string answer_from_cached_text(const std::string& url, const PageEntry& entry, bool raw,
                                    const FetchArguments& args, PageCache& cache,
                                    std::stop_token stop) {
  const std::string& cached = *entry.text;
  if (raw || !looks_like_html(cached))
    return answer_window(url, entry.title, cached, entry, args, false);
  std::shared_ptr<const std::string> markdown;
  try {
    markdown = shared(markdown_or_text(cached, std::move(stop)));
  } catch (const html::ConversionError& error) {
    return refused_output(url, entry.title, error);
  }
  cache.set_markdown(url, markdown);
  return answer_window(url, entry.title, *markdown, entry, args, true);
}

std::string answer_from_download(const std::string& url, DownloadResult download, bool raw,
                                 const FetchArguments& args, PageCache& cache,
                                 std::stop_token stop) {
  if (download.status_code >= 400) {
    return error_output(
        url, "", "HTTP error " + std::to_string(download.status_code) + " while fetching the URL.");
  }
  auto [mime_type, charset] = parse_content_type(download.content_type_header);
  if (mime_type && !mime_type->empty() && !is_text_mime(*mime_type) &&
      (!charset || charset->empty())) {
    return error_output(url, "", "Non-text resource; cannot display content.");
  }
  std::string bytes = std::move(download.content_bytes).value_or("");
  // A <meta> may declare the encoding of what is HTML by its type or by its first characters
  // (at most 4 bytes each).
  const bool html_bytes = mime_type == "text/html" || looks_like_html(bytes.substr(0, 4 * 2048));
  std::optional<std::string> decoded =
      decode_body(std::move(bytes), charset, html_bytes, download.truncated_by_cap);

  bool is_html = mime_type == "text/html" || looks_like_html(decoded);
  PageEntry entry;
  entry.title = is_html ? extract_title_from_html(*decoded) : std::string();
  entry.truncated = download.truncated_by_cap;
  entry.text = shared(std::move(*decoded));
  std::shared_ptr<const std::string> content = entry.text;
  std::optional<html::ConversionError> refused;  // the text is cached still, for raw=true
  if (!raw && is_html) {
    try {
      entry.markdown = shared(markdown_or_text(*entry.text, std::move(stop)));
      content = entry.markdown;
    } catch (const html::ConversionError& error) {
      refused = error;
    }
  }
  if (download.remote_total) {
    entry.remote_total = download.remote_total;
  } else if (!entry.truncated) {
    entry.remote_total = static_cast<std::int64_t>(text::cp_length(*content));
  }
  cache.store(url, entry);
  if (refused) return refused_output(url, entry.title, *refused);
  return answer_window(url, entry.title, *content, entry, args, content == entry.markdown);
}

}  // namespace

std::string fetch_url(const json::Json& arguments, const FetchOptions& options) {
  FetchArguments args = bind_arguments(arguments);
  logging::Logger& log = logging::get_logger();
  log.info("[TOOL] fetch_url({}, raw={}, start_index={}, num_chars={})", plain(args.url),
           plain(args.raw), plain(args.start_index), plain(args.num_chars));

  std::string url = normalize_url(args.url);
  if (url.empty()) return error_output("", "", "Invalid or empty URL provided.");
  if (!is_web_url(url)) return error_output(url, "", "Only http and https URLs are supported.");
  PageCache& cache = options.cache ? *options.cache : page_cache();
  bool raw = json::is_truthy(args.raw);

  std::optional<PageEntry> entry = cache.find(url);
  if (entry && !raw && entry->markdown) {
    return answer_window(url, entry->title, *entry->markdown, *entry, args, true);
  }
  if (entry && raw && entry->text) {
    return answer_window(url, entry->title, *entry->text, *entry, args, false);
  }

  std::optional<http::Headers> headers;
  if (!raw) headers = http::Headers{{"Accept", std::string(ACCEPT_HEADER)}};
  std::optional<DownloadResult> result;
  try {
    if (entry && entry->text) {
      return answer_from_cached_text(url, *entry, raw, args, cache, options.stop);
    }
    const std::optional<bool> strict = strict_proxy_setting();
    if (!strict) return error_output(url, "", strict_setting_refusal());
    result = aio::run(download_until_stopped(url, std::move(headers), options, *strict));
  } catch (const aio::TimeoutError&) {
    return error_output(url, "", "Timeout occurred while fetching the URL.");
  } catch (const http::Error& e) {
    if (e.kind() == http::ErrorKind::kTimeout) {
      return error_output(url, "", "Timeout occurred while fetching the URL.");
    }
    if (e.kind() == http::ErrorKind::kRefusedAddress) {
      log.warning("Refused fetching {}: {}", url, e.what());
      return error_output(url, "", kRefusedAddress);
    }
    log.warning("Network error fetching {}: {}", url, e.what());
    return error_output(url, "", network_error(e));
  } catch (const std::exception& e) {
    log.exception("Unexpected error fetching {}: {}", url, e.what());
    return error_output(url, "", "Unexpected error occurred while fetching the URL.");
  }
  return answer_from_download(url, std::move(*result), raw, args, cache, options.stop);
}

Tool fetch_url_tool() {
  return Tool{"fetch_url",
              SyncToolFunction([](const json::Json& arguments, const RequestContext& context) {
                return fetch_url(arguments, FetchOptions{.stop = context.stop});
              })};
}

}  // namespace vilmep::ai::tools
