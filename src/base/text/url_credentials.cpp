#include "base/text/url_credentials.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/text/secret_names.hpp"

namespace text {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// What ends an address wherever it stands: a blank, a quote, an angle bracket, a backslash.
bool ends_address(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '\\' ||
         std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || ends_address(c);
}

// What ends the user part of an address written without a scheme, going back from its "@": what
// ends an authority, and the separators of settings and lists ("=", ",", ";", "(", ")").
bool ends_bare_user(char c) {
  return ends_authority(c) || c == '@' || c == '=' || c == ',' || c == ';' || c == '(' || c == ')';
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  }
  return true;
}

// Whether the user part `user` holds a password: a ":" with something after it.
bool has_password(std::string_view user) {
  const std::size_t colon = user.find(':');
  return colon != std::string_view::npos && colon + 1 < user.size();
}

// The user part of an address that carries a credential: from `begin` to `end` (its "@",
// excluded).
struct Credential {
  std::size_t begin;
  std::size_t end;
};

// Where the authority that begins at `begin` ends.
std::size_t authority_end(std::string_view text, std::size_t begin) {
  std::size_t stop = begin;
  while (stop < text.size() && !ends_authority(text[stop]))
    ++stop;
  return stop;
}

// The next address with a scheme at or after `from` that carries a credential.
std::optional<Credential> next_scheme_credential(std::string_view text, std::size_t from) {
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
    const std::size_t stop = authority_end(text, begin);
    const std::size_t at = text.substr(begin, stop - begin).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const bool web = equals_lower(scheme, "http") || equals_lower(scheme, "https");
    if (has_password(text.substr(begin, at)) || web) return Credential{begin, begin + at};
  }
  return std::nullopt;
}

// The next address written without a scheme at or after `from` whose user part holds a password
// ("u:PW@proxy:3128", "app:pw@tcp(db:3306)/app"): a user part that follows no "/" (an address
// with a scheme has its own rule), before a host.
std::optional<Credential> next_bare_credential(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('@', from); at != std::string_view::npos;
       at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > from && !ends_bare_user(text[begin - 1]))
      --begin;
    if (begin == at || (begin > 0 && text[begin - 1] == '/')) continue;
    // The last "@" before the host ends the user part ("u:p@ss@host").
    const std::size_t stop = authority_end(text, at);
    const std::size_t last = text.substr(0, stop).rfind('@');
    if (last + 1 >= text.size() ||
        !(std::isalnum(static_cast<unsigned char>(text[last + 1])) || text[last + 1] == '['))
      continue;
    if (has_password(text.substr(begin, last - begin))) return Credential{begin, last};
  }
  return std::nullopt;
}

std::optional<Credential> next_credential(std::string_view text, std::size_t from) {
  const std::optional<Credential> scheme = next_scheme_credential(text, from);
  const std::optional<Credential> bare = next_bare_credential(text, from);
  if (!scheme) return bare;
  if (!bare) return scheme;
  return bare->begin < scheme->begin ? bare : scheme;
}

// Whether a segment of an address's path (between its host and its query) looks like a secret:
// a random-looking one, or any that follows a segment named as a secret's place
// ("/_authToken/...", "/token/...").
bool has_secret_segment(std::string_view path) {
  bool after_secret_name = false;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty()) {
      if (after_secret_name || looks_like_random_token(segment)) return true;
      after_secret_name = is_secret_word(segment);
    }
    start = end + 1;
  }
  return false;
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
  const std::size_t size = plain.size();
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = plain.find("://"); mark != std::string::npos;) {
    const std::size_t host_end = authority_end(plain, mark + 3);
    // Past the host, the path runs on to the query; a blank or quote ends the address.
    std::size_t path_end = host_end;
    while (path_end < size && plain[path_end] != '?' && plain[path_end] != '#' &&
           (plain[path_end] == '/' || !ends_authority(plain[path_end])))
      ++path_end;
    std::size_t query_end = path_end;
    if (query_end < size && plain[query_end] == '?') {
      while (query_end < size && plain[query_end] != '#' && !ends_address(plain[query_end]))
        ++query_end;
    }
    std::size_t next = query_end;
    if (has_secret_segment(std::string_view(plain).substr(host_end, path_end - host_end))) {
      // The whole path goes, its query and fragment with it.
      while (next < size && !ends_address(plain[next]))
        ++next;
      out.append(plain, done, host_end - done);
      out += '/';
      done = next;
    } else if (query_end > path_end) {
      out.append(plain, done, path_end - done);
      done = query_end;
    }
    // Every address that begins before `next` lies in this one's path or query.
    mark = plain.find("://", std::max(next, mark + 3));
  }
  out.append(plain, done);
  return out;
}

std::string without_login(std::string_view address) {
  std::string shown = without_url_secrets(address);
  const std::size_t mark = shown.find("://");
  const std::size_t begin = mark == std::string::npos ? 0 : mark + 3;
  const std::size_t stop = authority_end(shown, begin);
  const std::size_t at = std::string_view(shown).substr(begin, stop - begin).rfind('@');
  if (at != std::string_view::npos) shown.erase(begin, at + 1);
  return shown;
}

}  // namespace text
