#include "base/text/url_credentials.hpp"

#include <cctype>
#include <optional>

namespace text {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '<' ||
         c == '>' || c == '\\' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// The user part of an address that carries a credential: from `begin` (just after "://") to
// `end` (its "@", excluded).
struct Credential {
  std::size_t begin;
  std::size_t end;
};

// The next address at or after `from` that carries a credential.
std::optional<Credential> next_credential(std::string_view text, std::size_t from) {
  for (std::size_t mark = text.find("://", from); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    std::size_t start = mark;
    while (start > 0 && is_scheme_char(text[start - 1]))
      --start;
    while (start < mark && std::isalpha(static_cast<unsigned char>(text[start])) == 0)
      ++start;
    if (start == mark) continue;
    const std::string_view scheme = text.substr(start, mark - start);
    const std::size_t begin = mark + 3;
    std::size_t stop = begin;
    while (stop < text.size() && !ends_authority(text[stop]))
      ++stop;
    const std::size_t at = text.substr(begin, stop - begin).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view user = text.substr(begin, at);
    const std::size_t colon = user.find(':');
    const bool password = colon != std::string_view::npos && colon + 1 < user.size();
    const bool web = equals_lower(scheme, "http") || equals_lower(scheme, "https");
    if (password || web) return Credential{begin, begin + at};
  }
  return std::nullopt;
}

}  // namespace

bool has_url_credentials(std::string_view text) {
  return next_credential(text, 0).has_value();
}

std::string without_url_credentials(std::string_view text) {
  std::string out;
  std::size_t done = 0;
  while (const std::optional<Credential> found = next_credential(text, done)) {
    out.append(text.substr(done, found->begin - done));
    done = found->end + 1;  // past the "@"
  }
  out.append(text.substr(done));
  return out;
}

std::string without_url_secrets(std::string_view text) {
  const std::string plain = without_url_credentials(text);
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = plain.find("://"); mark != std::string::npos;
       mark = plain.find("://", mark + 3)) {
    std::size_t stop = mark + 3;
    while (stop < plain.size() && plain[stop] != '?' && plain[stop] != '#' &&
           !ends_authority(plain[stop]))
      ++stop;
    // Past the host, the path runs on to the query; a blank or quote ends the address.
    while (stop < plain.size() && plain[stop] != '?' && plain[stop] != '#' &&
           (plain[stop] == '/' || !ends_authority(plain[stop])))
      ++stop;
    // Every address that begins between here and `stop` ends there too: none has a query.
    if (stop >= plain.size() || plain[stop] != '?') {
      mark = stop - 3;
      continue;
    }
    std::size_t end = stop;
    while (end < plain.size() && plain[end] != '#' &&
           (plain[end] == '/' || plain[end] == '?' || !ends_authority(plain[end])))
      ++end;
    out.append(plain, done, stop - done);
    done = end;
    mark = end > mark + 3 ? end - 3 : mark;
  }
  out.append(plain, done);
  return out;
}

}  // namespace text
