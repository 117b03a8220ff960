#include "vilmep/ai/tools/url_download.hpp"

#include <vector>

#include "base/html/markdown.hpp"
#include "base/html/page_encoding.hpp"
#include "base/http/mime_type.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep::ai::tools {

namespace {

constexpr std::size_t kSniffChars = 2048;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` starts with "^[a-zA-Z][a-zA-Z0-9+.-]*://".
bool has_scheme(std::string_view s) {
  if (s.empty() || !is_ascii_letter(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_letter(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' ||
                          s[i] == '.' || s[i] == '-')) {
    ++i;
  }
  return s.substr(i).starts_with("://");
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string normalize_url(const json::Json& url) {
  if (!url.is_string()) return {};
  std::string trimmed = text::strip(url.get_ref<const std::string&>());
  if (trimmed.empty()) return {};
  if (has_scheme(trimmed)) return trimmed;
  return "https://" + trimmed;
}

aio::Awaitable<DownloadResult> download_with_cap(http::Client& client, std::string url,
                                                 std::optional<http::Headers> headers) {
  http::Request request;
  request.method = http::Method::kGet;
  request.url = std::move(url);
  if (headers) request.headers = std::move(*headers);
  http::Stream stream = co_await client.open(std::move(request));

  DownloadResult result;
  result.status_code = stream.status();
  result.content_type_header = http::content_type_of(stream.headers());
  // A body sent with a transfer coding is framed by it: a Content-Length beside it means nothing.
  std::optional<std::string> length;
  if (!stream.header("Transfer-Encoding")) length = stream.header("Content-Length");
  if (length && !length->empty()) result.remote_total = text::parse_int(*length);
  if (result.status_code >= 400) co_return result;

  std::vector<std::string> kept;
  std::size_t count = 0;
  while (true) {
    std::optional<std::string> chunk = co_await stream.read();
    if (!chunk) break;
    if (chunk->empty()) continue;
    if (count + chunk->size() > MAX_BYTES) {
      std::size_t room = MAX_BYTES - count;
      if (room > 0) {
        chunk->resize(room);
        kept.push_back(std::move(*chunk));
        count += room;
      }
      result.truncated_by_cap = true;
      break;
    }
    count += chunk->size();
    kept.push_back(std::move(*chunk));
  }
  stream.close();

  std::string body;
  body.reserve(count);
  for (const std::string& piece : kept)
    body += piece;
  result.content_bytes = std::move(body);
  if (result.remote_total && *result.remote_total > static_cast<std::int64_t>(count)) {
    result.truncated_by_cap = true;
  }
  co_return result;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_content_type(
    const std::optional<std::string>& ct_header) {
  if (!ct_header) return {std::nullopt, std::nullopt};
  std::optional<http::MimeType> type = http::extract_mime_type(*ct_header);
  if (!type) return {std::nullopt, std::nullopt};
  std::optional<std::string> charset = type->charset;
  if (charset) {
    // Single quotes around a label, which no label holds, are taken off.
    std::string_view label = *charset;
    if (label.size() >= 2 && label.front() == '\'' && label.back() == '\'') {
      label = label.substr(1, label.size() - 2);
    }
    charset = text::to_lower(std::string(label));
  }
  return {std::move(type->essence), std::move(charset)};
}

std::string decode_body(std::string data, const std::optional<std::string>& header_charset,
                        bool html, bool cut) {
  return html::decode_page(std::move(data), header_charset.value_or(""), html, cut).text;
}

bool looks_like_html(const std::optional<std::string>& text) {
  if (!text || text->empty()) return false;
  std::string head = text::cp_slice(*text, 0, static_cast<std::ptrdiff_t>(kSniffChars));
  for (char& c : head)
    c = ascii_lower(c);
  return head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos;
}

std::string extract_title_from_html(std::string_view html_text) {
  const std::string title = html::title(html_text);
  if (text::cp_length(title) <= kMaxTitleChars) return title;
  return text::cp_slice(title, 0, static_cast<std::ptrdiff_t>(kMaxTitleChars)) + "\u2026";
}

}  // namespace vilmep::ai::tools
