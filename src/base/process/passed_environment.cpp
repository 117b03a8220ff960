#include "base/process/passed_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/text/url_credentials.hpp"

extern char** environ;

namespace process {

namespace {

constexpr std::array<std::string_view, 11> kSecretWords = {
    "KEY",        "APIKEY", "SECRET", "TOKEN",   "PASSWORD", "PASSWD",
    "CREDENTIAL", "AUTH",   "COOKIE", "SESSION", "PRIVATE"};
constexpr std::array<std::string_view, 4> kSecretEndings = {"PASSWORD", "PASSWD", "SECRET",
                                                            "TOKEN"};

bool is_lower(char c) {
  return std::islower(static_cast<unsigned char>(c)) != 0;
}
bool is_upper(char c) {
  return std::isupper(static_cast<unsigned char>(c)) != 0;
}
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

bool is_secret_word(const std::string& word) {
  for (std::string_view secret : kSecretWords) {
    if (word == secret) return true;
    if (word.size() == secret.size() + 1 && word.starts_with(secret) && word.back() == 'S')
      return true;
  }
  return std::any_of(kSecretEndings.begin(), kSecretEndings.end(),
                     [&](std::string_view ending) { return word.ends_with(ending); });
}

bool starts_with_any_case(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

bool looks_like_secret_name(std::string_view name) {
  std::string word;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool boundary = i == name.size() || !is_word_char(name[i]) ||
                          (i > 0 && is_lower(name[i - 1]) && is_upper(name[i]));
    if (boundary && !word.empty()) {
      if (is_secret_word(word)) return true;
      word.clear();
    }
    if (i < name.size() && is_word_char(name[i]))
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  }
  return false;
}

EnvironmentEntries without_secrets(const EnvironmentEntries& entries,
                                   const EnvironmentRules& rules) {
  EnvironmentEntries kept;
  for (const auto& [name, value] : entries) {
    const bool keep = std::find(rules.keep.begin(), rules.keep.end(), name) != rules.keep.end();
    const bool own =
        std::any_of(rules.dropped_prefixes.begin(), rules.dropped_prefixes.end(),
                    [&](const std::string& p) { return starts_with_any_case(name, p); });
    if (keep || (!own && !looks_like_secret_name(name) && !text::has_url_credentials(value)))
      kept.emplace_back(name, value);
  }
  return kept;
}

EnvironmentEntries passed_environment(const EnvironmentRules& rules) {
  EnvironmentEntries entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr)
      entries.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), eq + 1);
  }
  return without_secrets(entries, rules);
}

}  // namespace process
