#include "base/text/secret_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace text {

namespace {

constexpr std::array<std::string_view, 12> kSecretWords = {
    "KEY",  "APIKEY",     "SECRET", "TOKEN",  "PASSWORD", "PASSWD",
    "PASS", "CREDENTIAL", "AUTH",   "COOKIE", "SESSION",  "PRIVATE"};
constexpr std::array<std::string_view, 5> kSecretEndings = {"PASSWORD", "PASSWD", "PASSPHRASE",
                                                            "SECRET", "TOKEN"};

bool is_lower(char c) {
  return std::islower(static_cast<unsigned char>(c)) != 0;
}
bool is_upper(char c) {
  return std::isupper(static_cast<unsigned char>(c)) != 0;
}
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// `word` is upper case.
bool is_secret_upper_word(const std::string& word) {
  for (std::string_view secret : kSecretWords) {
    if (word == secret) return true;
    if (word.size() == secret.size() + 1 && word.starts_with(secret) && word.back() == 'S')
      return true;
  }
  return std::any_of(kSecretEndings.begin(), kSecretEndings.end(),
                     [&](std::string_view ending) { return word.ends_with(ending); });
}

}  // namespace

bool looks_like_secret_name(std::string_view name) {
  std::string word;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool boundary = i == name.size() || !is_word_char(name[i]) ||
                          (i > 0 && is_lower(name[i - 1]) && is_upper(name[i]));
    if (boundary && !word.empty()) {
      if (is_secret_upper_word(word)) return true;
      word.clear();
    }
    if (i < name.size() && is_word_char(name[i]))
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))));
  }
  return false;
}

bool is_secret_word(std::string_view name) {
  std::string word;
  for (const char c : name)
    if (is_word_char(c))
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return !word.empty() && is_secret_upper_word(word);
}

bool looks_like_random_token(std::string_view word) {
  constexpr std::size_t kShortest = 16;
  if (word.size() < kShortest) return false;
  bool letters = false;
  bool digits = false;
  std::size_t changes = 0;
  int last = -1;  // the class of the last letter or digit: 0 lower, 1 upper, 2 digit
  for (const char c : word) {
    if (!is_word_char(c)) {
      if (std::string_view("-_.~+=%").find(c) == std::string_view::npos) return false;
      continue;
    }
    const int kind = is_lower(c) ? 0 : is_upper(c) ? 1 : 2;
    letters = letters || kind != 2;
    digits = digits || kind == 2;
    if (last >= 0 && kind != last) ++changes;
    last = kind;
  }
  return letters && digits && changes * 3 >= word.size();
}

}  // namespace text
