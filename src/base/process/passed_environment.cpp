#include "base/process/passed_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/text/secret_names.hpp"
#include "base/text/url_credentials.hpp"

extern char** environ;

namespace process {

namespace {

// What programs and toolchains need to find themselves and their caches; none of these holds a
// secret by its nature (a value that does is still left out).
constexpr std::array<std::string_view, 62> kPassedNames = {"PATH",
                                                           "HOME",
                                                           "USER",
                                                           "LOGNAME",
                                                           "SHELL",
                                                           "LANG",
                                                           "LANGUAGE",
                                                           "TERM",
                                                           "COLORTERM",
                                                           "TZ",
                                                           "TMPDIR",
                                                           "NO_COLOR",
                                                           "XDG_CACHE_HOME",
                                                           "XDG_CONFIG_HOME",
                                                           "XDG_DATA_HOME",
                                                           "XDG_STATE_HOME",
                                                           "GOPATH",
                                                           "GOROOT",
                                                           "GOBIN",
                                                           "GOCACHE",
                                                           "GOMODCACHE",
                                                           "GOFLAGS",
                                                           "GOPROXY",
                                                           "GOPRIVATE",
                                                           "GOTOOLCHAIN",
                                                           "CARGO_HOME",
                                                           "RUSTUP_HOME",
                                                           "RUSTUP_TOOLCHAIN",
                                                           "CARGO_TARGET_DIR",
                                                           "RUSTFLAGS",
                                                           "VIRTUAL_ENV",
                                                           "CONDA_PREFIX",
                                                           "CONDA_DEFAULT_ENV",
                                                           "CONDA_EXE",
                                                           "PYENV_ROOT",
                                                           "PYENV_VERSION",
                                                           "PYTHONPATH",
                                                           "NVM_DIR",
                                                           "NVM_BIN",
                                                           "NODE_PATH",
                                                           "PNPM_HOME",
                                                           "BUN_INSTALL",
                                                           "DENO_DIR",
                                                           "VOLTA_HOME",
                                                           "JAVA_HOME",
                                                           "GRADLE_USER_HOME",
                                                           "MAVEN_HOME",
                                                           "M2_HOME",
                                                           "GEM_HOME",
                                                           "GEM_PATH",
                                                           "RBENV_ROOT",
                                                           "ASDF_DIR",
                                                           "ASDF_DATA_DIR",
                                                           "DOTNET_ROOT",
                                                           "CC",
                                                           "CXX",
                                                           "CFLAGS",
                                                           "CXXFLAGS",
                                                           "CPPFLAGS",
                                                           "LDFLAGS",
                                                           "PKG_CONFIG_PATH",
                                                           "CI"};

// Of those, the ones a build or the network reads, whose values may hold a key in any form.
constexpr std::array<std::string_view, 8> kBuildAndNetworkNames = {
    "GOPROXY", "GOPRIVATE", "GOFLAGS", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RUSTFLAGS"};

// Short names of settings inside a value that carry a secret: "pwd=" in a connection string,
// "sig=" in a signed address.
constexpr std::array<std::string_view, 2> kSecretSettings = {"PWD", "SIG"};

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The name of the setting whose "=" stands at `eq`: the letters, digits, "_", "-", "." and
// blanks before it, back to the last other character.
std::string_view setting_name_before(std::string_view value, std::size_t eq) {
  std::size_t start = eq;
  while (start > 0) {
    const char c = value[start - 1];
    if (!is_word_char(c) && c != '_' && c != '-' && c != '.' && c != ' ') break;
    --start;
  }
  std::string_view name = value.substr(start, eq - start);
  while (!name.empty() && name.front() == ' ')
    name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  return name;
}

// The locale categories a program reads, LC_ALL among them.
constexpr std::array<std::string_view, 13> kLocaleCategories = {
    "LC_ALL",       "LC_CTYPE",       "LC_NUMERIC",       "LC_TIME", "LC_COLLATE",
    "LC_MONETARY",  "LC_MESSAGES",    "LC_PAPER",         "LC_NAME", "LC_ADDRESS",
    "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

bool is_locale_variable(std::string_view name) {
  return name == "LANG" || name == "LANGUAGE" ||
         std::find(kLocaleCategories.begin(), kLocaleCategories.end(), name) !=
             kLocaleCategories.end();
}

// The length of the run of `s` from `at` whose characters `keep` accepts.
template <typename Keep>
std::size_t run_length(std::string_view s, std::size_t at, Keep keep) {
  std::size_t end = at;
  while (end < s.size() && keep(static_cast<unsigned char>(s[end])))
    ++end;
  return end - at;
}

// Whether `name` is a locale's name: C or POSIX, or language[_territory][.codeset][@modifier]
// with a language of two or three letters, a territory of two letters or three digits
// ("es_419"), each part as short as real ones are; an optional codeset after C ("C.UTF-8").
bool is_locale_name(std::string_view name) {
  std::size_t at = 0;
  if (name == "POSIX") return true;
  if (name.starts_with('C') && (name.size() == 1 || name[1] == '.')) {
    at = 1;
  } else {
    const std::size_t language =
        run_length(name, 0, [](unsigned char c) { return std::isalpha(c); });
    if (language < 2 || language > 3) return false;
    at = language;
    if (at < name.size() && name[at] == '_') {
      const std::size_t letters =
          run_length(name, at + 1, [](unsigned char c) { return std::isalpha(c); });
      const std::size_t digits =
          run_length(name, at + 1, [](unsigned char c) { return std::isdigit(c); });
      if (letters != 2 && digits != 3) return false;
      at += 1 + std::max(letters, digits);
    }
  }
  const auto part = [&](char mark) {
    if (at >= name.size() || name[at] != mark) return true;
    const std::size_t length = run_length(
        name, at + 1, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
    at += 1 + length;
    return length >= 1 && length <= 16;
  };
  return part('.') && part('@') && at == name.size();
}

// Whether `value` is what the locale variable `name` may hold: empty (unset), a locale's name,
// or for LANGUAGE a list of them.
bool is_locale_value(std::string_view name, std::string_view value) {
  if (name != "LANGUAGE") return value.empty() || is_locale_name(value);
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start && !is_locale_name(value.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool is_secret_setting(std::string_view name) {
  if (text::looks_like_secret_name(name)) return true;
  std::string upper;
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return std::find(kSecretSettings.begin(), kSecretSettings.end(), upper) != kSecretSettings.end();
}

}  // namespace

bool is_passed_name(std::string_view name) {
  if (is_locale_variable(name)) return true;
  return std::find(kPassedNames.begin(), kPassedNames.end(), name) != kPassedNames.end();
}

bool is_build_or_network_name(std::string_view name) {
  return std::find(kBuildAndNetworkNames.begin(), kBuildAndNetworkNames.end(), name) !=
         kBuildAndNetworkNames.end();
}

bool looks_like_key_value(std::string_view value) {
  if (value.find("-----BEGIN ") != std::string_view::npos) return true;
  if (text::has_url_credentials(value)) return true;
  for (std::size_t eq = value.find('='); eq != std::string_view::npos;
       eq = value.find('=', eq + 1)) {
    const std::string_view name = setting_name_before(value, eq);
    if (!name.empty() && is_secret_setting(name)) return true;
  }
  return false;
}

PassedEnvironment allowed_environment(const EnvironmentEntries& entries,
                                      const EnvironmentRules& rules) {
  PassedEnvironment passed;
  for (const auto& [name, value] : entries) {
    const bool kept = std::find(rules.keep.begin(), rules.keep.end(), name) != rules.keep.end();
    if (!kept && !is_passed_name(name)) continue;
    if (!rules.build_and_network && is_build_or_network_name(name)) continue;
    // A locale variable holding anything but a locale's name is no locale variable.
    if (!kept && is_locale_variable(name) && !is_locale_value(name, value)) continue;
    if (looks_like_key_value(value)) {
      passed.withheld.push_back(name);
      continue;
    }
    passed.entries.emplace_back(name, value);
  }
  return passed;
}

PassedEnvironment passed_environment(const EnvironmentRules& rules) {
  EnvironmentEntries entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr)
      entries.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), eq + 1);
  }
  return allowed_environment(entries, rules);
}

std::optional<std::string> absolute_entries(std::string_view search_path) {
  std::string kept;
  bool any = false;
  for (std::size_t start = 0; start <= search_path.size();) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view entry = search_path.substr(start, end - start);
    if (entry.starts_with('/')) {
      kept += (any ? ":" : "");
      kept += entry;
      any = true;
    }
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return kept;
}

}  // namespace process
