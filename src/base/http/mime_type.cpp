/*
 * Chooses one media type from possibly several Content-Type values. content_type_of joins the
 * headers into one string; extract_mime_type splits such a string at unquoted commas, parses each
 * piece and lets later valid pieces replace earlier ones. The splitter and the parser share
 * quoted_string: the first keeps quotes and escapes so that the second can still read them. Pieces
 * that do not parse are skipped, not reported.
 */
#include "base/http/mime_type.hpp"

#include <vector>

namespace http {
namespace {

bool is_http_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Tab, space to "~" and every byte from 0x80: what a quoted string may hold.
bool is_quoted_text(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u == 0x7f)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_http_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_http_space(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The quoted string starting at `s[at]` ('"'): its value, and `at` moved past its end. `keep`:
// the value with its quotes and escapes as written.
std::string quoted_string(std::string_view s, std::size_t& at, bool keep) {
  const std::size_t start = at;
  std::string value;
  ++at;
  while (at < s.size()) {
    const char c = s[at++];
    if (c == '"') break;
    if (c == '\\') {
      if (at >= s.size()) {
        // A backslash that ends the input has nothing to escape and stands for itself.
        value += '\\';
        break;
      }
      value += s[at++];
      continue;
    }
    value += c;
  }
  // For the input "a\"b" with its outer quotes, `keep` gives all six characters as written,
  // otherwise the three characters a"b. A string that is never closed runs to the end of the
  // input.
  return keep ? std::string(s.substr(start, at - start)) : value;
}

// The values of a combined header value, split at commas outside quoted strings and trimmed.
std::vector<std::string> split_values(std::string_view combined) {
  std::vector<std::string> values;
  std::string value;
  std::size_t at = 0;
  while (at < combined.size()) {
    const char c = combined[at];
    if (c == '"') {
      // Taking the quoted string whole keeps its commas from splitting: a/b;x="1,2", c/d gives two
      // values.
      value += quoted_string(combined, at, /*keep=*/true);
    } else if (c == ',') {
      values.emplace_back(trim(value));
      value.clear();
      ++at;
    } else {
      value += c;
      ++at;
    }
  }
  // The last value has no comma after it. Empty input therefore gives one empty value, which
  // parse_mime_type rejects.
  values.emplace_back(trim(value));
  return values;
}

// One value parsed as a MIME type; nullopt when it is not one.
std::optional<MimeType> parse_mime_type(std::string_view s) {
  s = trim(s);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  std::size_t at = s.find(';', slash + 1);
  // In "text/html;x" the slash is at 4 and the ";" at 9, so the length is 9 - 4 - 1 = 4. Without a
  // ";" the npos length takes the rest.
  std::string_view subtype =
      s.substr(slash + 1, at == std::string_view::npos ? at : at - slash - 1);
  while (!subtype.empty() && is_http_space(subtype.back()))
    subtype.remove_suffix(1);
  if (!is_token(subtype)) return std::nullopt;
  MimeType out{lower(s.substr(0, slash)) + "/" + lower(subtype), std::nullopt};
  // At the top of each round `at` is on a ";" or is npos, which exceeds every size and ends the
  // loop.
  while (at < s.size()) {
    ++at;  // the ";"
    while (at < s.size() && is_http_space(s[at]))
      ++at;
    const std::size_t name_end = s.find_first_of(";=", at);
    const std::string name = lower(s.substr(at, name_end - at));
    if (name_end == std::string_view::npos) break;
    at = name_end;
    if (s[at] == ';') continue;
    ++at;  // the "="
    std::string value;
    if (at < s.size() && s[at] == '"') {
      value = quoted_string(s, at, /*keep=*/false);
      // Whatever stands between the closing quote and the next ";" is ignored.
      at = s.find(';', at);
    } else {
      const std::size_t end = s.find(';', at);
      std::string_view written = s.substr(at, end - at);
      while (!written.empty() && is_http_space(written.back()))
        written.remove_suffix(1);
      value = std::string(written);
      at = end;
      // An empty unquoted value drops the parameter, while a quoted empty one goes on to the check
      // below.
      if (value.empty()) continue;
    }
    // The first acceptable charset wins; later ones are ignored.
    if (name == "charset" && !out.charset && is_token(name) && is_quoted_text(value)) {
      out.charset = std::move(value);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> content_type_of(const Headers& headers) {
  std::optional<std::string> out;
  for (const Header& h : headers) {
    if (!same_header_name(h.name, "Content-Type")) continue;
    out = out ? *out + ", " + h.value : h.value;
  }
  return out;
}

std::optional<MimeType> extract_mime_type(std::string_view combined) {
  std::optional<MimeType> out;
  std::optional<std::string> charset;
  std::string essence;
  for (const std::string& value : split_values(combined)) {
    std::optional<MimeType> type = parse_mime_type(value);
    if (!type || type->essence == "*/*") continue;
    // A change of type replaces the remembered charset, even with none. In "text/html;
    // charset=gbk, text/html" the second value has the same essence and no charset, so it takes
    // gbk; with a text/plain between them it would not.
    if (type->essence != essence) {
      charset = type->charset;
      essence = type->essence;
    } else if (!type->charset && charset) {
      type->charset = charset;
    }
    out = std::move(type);
  }
  return out;
}

}  // namespace http
