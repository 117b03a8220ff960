#include "vilmep/confinement/toolchain_settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "base/files/files.hpp"
#include "base/process/passed_environment.hpp"
#include "base/text/pystr.hpp"
#include "base/text/secret_names.hpp"
#include "base/text/url_credentials.hpp"
#include "base/toml/toml.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

// How much of a TOML document's table at a path a command may see.
enum class Reach { kNone, kAll, kBelow };
using Judge = std::function<Reach(const std::vector<std::string>&)>;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether the setting `key` holds a proxy's address (cargo's http.proxy, pip's proxy, npm's
// proxy and https-proxy), which loses its user part however it is written.
bool is_proxy_key(std::string_view key) {
  return key == "proxy" || key == "https-proxy";
}

// A value's text as a command may see it: its addresses without credentials (a proxy's without
// any user part); none when it still looks like a key ("Password=...").
std::optional<std::string> shown_value(std::string_view key, const std::string& value) {
  std::string shown =
      is_proxy_key(key) ? text::without_login(value) : text::without_url_secrets(value);
  if (process::looks_like_key_value(shown)) return std::nullopt;
  return shown;
}

// `value` (the member `key`'s) with every string shown as shown_value says and every member
// whose name looks like a secret's left out; none when nothing of it is left to show.
std::optional<toml::Value> shown_subtree(std::string_view key, const toml::Value& value) {
  switch (value.kind) {
    case toml::Value::Kind::kString: {
      std::optional<std::string> shown = shown_value(key, value.text);
      if (!shown) return std::nullopt;
      return toml::Value{.kind = toml::Value::Kind::kString, .text = std::move(*shown)};
    }
    case toml::Value::Kind::kInteger:
    case toml::Value::Kind::kFloat:
    case toml::Value::Kind::kBoolean:
      return value;
    case toml::Value::Kind::kArray: {
      toml::Value out{.kind = toml::Value::Kind::kArray};
      for (const toml::Value& item : value.items)
        if (std::optional<toml::Value> shown = shown_subtree(key, item))
          out.items.push_back(*shown);
      return out;
    }
    case toml::Value::Kind::kTable: {
      toml::Value out;
      for (const auto& [name, member] : value.members) {
        if (text::looks_like_secret_name(name)) continue;
        if (std::optional<toml::Value> shown = shown_subtree(name, member))
          out.members.push_back({name, std::move(*shown)});
      }
      return out;
    }
  }
  return std::nullopt;
}

// The members of `table` (at `path`) that `judge` lets a command see.
toml::Value judged_table(const toml::Value& table, std::vector<std::string>& path,
                         const Judge& judge) {
  toml::Value out;
  for (const auto& [key, member] : table.members) {
    if (text::looks_like_secret_name(key)) continue;
    path.push_back(key);
    const Reach reach = judge(path);
    if (reach == Reach::kAll) {
      if (std::optional<toml::Value> shown = shown_subtree(key, member))
        out.members.push_back({key, std::move(*shown)});
    } else if (reach == Reach::kBelow && member.kind == toml::Value::Kind::kTable) {
      toml::Value below = judged_table(member, path, judge);
      if (!below.members.empty()) out.members.push_back({key, std::move(below)});
    }
    path.pop_back();
  }
  return out;
}

std::optional<std::string> shown_toml(std::string_view text, const Judge& judge) {
  const std::optional<toml::Value> doc = toml::parse(text);
  if (!doc) return std::nullopt;
  std::vector<std::string> path;
  return toml::write(judged_table(*doc, path, judge));
}

// Whether a variable is a build's setting that a build may be given from cargo's [env]: the
// compilers, their flags and tools, where libraries and their headers lie (OPENSSL_DIR,
// LIBCLANG_PATH, a "*_STATIC" or "*_NO_VENDOR" choice), cc's per-target forms (CC_<target>),
// test and log settings, and the variables confined commands get anyway; never a name that looks
// like a secret's.
bool is_build_setting_name(std::string_view name) {
  if (text::looks_like_secret_name(name)) return false;
  if (process::is_passed_name(name)) return true;
  if (is_one_of(name, {"AR",
                       "LD",
                       "RANLIB",
                       "NM",
                       "STRIP",
                       "OBJCOPY",
                       "ARFLAGS",
                       "RUSTDOCFLAGS",
                       "PKG_CONFIG",
                       "PKG_CONFIG_LIBDIR",
                       "PKG_CONFIG_ALLOW_CROSS",
                       "LIBCLANG_PATH",
                       "LLVM_CONFIG_PATH",
                       "BINDGEN_EXTRA_CLANG_ARGS",
                       "CMAKE",
                       "CMAKE_GENERATOR",
                       "CMAKE_TOOLCHAIN_FILE",
                       "MACOSX_DEPLOYMENT_TARGET",
                       "SDKROOT",
                       "RUST_BACKTRACE",
                       "RUST_LOG",
                       "RUST_TEST_THREADS",
                       "RUST_MIN_STACK",
                       "CARGO_INCREMENTAL",
                       "CARGO_BUILD_JOBS",
                       "SQLX_OFFLINE"}))
    return true;
  for (std::string_view prefix : {"CC_", "CXX_", "AR_", "CFLAGS_", "CXXFLAGS_", "TARGET_"})
    if (name.starts_with(prefix)) return true;
  for (std::string_view suffix : {"_DIR", "_STATIC", "_NO_VENDOR", "_NO_PKG_CONFIG"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// cargo: what builds, never a registry's login or a credential provider; of [env] only the
// build's settings.
Reach cargo_reach(const std::vector<std::string>& path) {
  const std::string& top = path[0];
  if (path.size() == 1) {
    if (is_one_of(top,
                  {"build", "target", "alias", "profile", "term", "unstable", "cargo-new", "doc",
                   "install", "future-incompat-report", "source", "net", "patch", "http", "paths"}))
      return Reach::kAll;
    return is_one_of(top, {"registries", "registry", "env"}) ? Reach::kBelow : Reach::kNone;
  }
  if (top == "env") return is_build_setting_name(path[1]) ? Reach::kAll : Reach::kNone;
  if (top == "registry") return path[1] == "default" ? Reach::kAll : Reach::kNone;
  if (path.size() == 2) return Reach::kBelow;  // registries.<name>
  return path.size() == 3 && is_one_of(path[2], {"index", "protocol"}) ? Reach::kAll : Reach::kNone;
}

// mise: the tools and their versions, never its environment variables or tasks.
Reach mise_reach(const std::vector<std::string>& path) {
  return is_one_of(path[0], {"tools", "settings", "alias", "tool_alias", "plugins", "min_version"})
             ? Reach::kAll
             : Reach::kNone;
}

// poetry: where virtualenvs lie and how it installs, repositories by their address alone.
Reach poetry_reach(const std::vector<std::string>& path) {
  if (path.size() == 1) {
    if (is_one_of(path[0], {"virtualenvs", "installer", "solver", "experimental", "cache-dir",
                            "system-git-client", "keyring", "warnings", "certificates"}))
      return Reach::kAll;
    return path[0] == "repositories" ? Reach::kBelow : Reach::kNone;
  }
  if (path.size() == 2) return Reach::kBelow;
  return path.size() == 3 && path[2] == "url" ? Reach::kAll : Reach::kNone;
}

// A "name=value" (or "name = value", "name: value") line: the name and value, trimmed.
std::optional<std::pair<std::string, std::string>> setting_line(const std::string& line,
                                                                std::string_view signs) {
  const std::size_t at = line.find_first_of(signs);
  if (at == std::string::npos) return std::nullopt;
  std::string name = text::strip(line.substr(0, at));
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::move(name), text::strip(line.substr(at + 1)));
}

bool is_comment(const std::string& stripped) {
  return stripped.empty() || stripped.front() == '#' || stripped.front() == ';';
}

// go's env file: NAME=VALUE lines.
std::string shown_go_env(std::string_view text) {
  std::string out;
  for (const std::string& line : text::splitlines(text)) {
    const auto setting = setting_line(line, "=");
    if (!setting ||
        !is_one_of(setting->first,
                   {"GOFLAGS",      "GOPRIVATE", "GONOPROXY",   "GONOSUMDB",   "GOSUMDB",
                    "GOINSECURE",   "GOVCS",     "GOTOOLCHAIN", "GO111MODULE", "GOAMD64",
                    "GOARM",        "GO386",     "GOARCH",      "GOOS",        "CGO_ENABLED",
                    "GOEXPERIMENT", "GOPATH",    "GOBIN",       "GOMODCACHE",  "GOWORK"}))
      continue;
    if (const std::optional<std::string> value = shown_value(setting->first, setting->second))
      out += setting->first + "=" + *value + "\n";
  }
  return out;
}

// asdf's versions: "<tool> <version>..." lines of plain words.
std::string shown_tool_versions(std::string_view text) {
  std::string out;
  for (const std::string& line : text::splitlines(text)) {
    const std::vector<std::string> words = text::split(line);
    if (words.empty() || words.front().front() == '#') continue;
    const bool plain = std::all_of(words.begin(), words.end(), [](const std::string& word) {
      return std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("._:/+@-").find(c) != std::string_view::npos;
      });
    });
    if (!plain) continue;
    for (std::size_t i = 0; i < words.size(); ++i)
      out += (i == 0 ? "" : " ") + words[i];
    out += "\n";
  }
  return out;
}

// An INI-like file (pip.conf, .asdfrc, .npmrc): the lines whose key `allowed` names, in their
// sections; continuation lines (indented) go with their key. None when a line is neither.
std::optional<std::string> shown_ini(std::string_view text,
                                     const std::function<bool(const std::string&)>& allowed,
                                     std::string_view signs) {
  std::string out;
  bool keeping = false;  // whether the last key was kept: its indented lines go with it
  std::string kept_key;
  for (const std::string& line : text::splitlines(text)) {
    const std::string stripped = text::strip(line);
    if (is_comment(stripped)) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (keeping)
        if (const std::optional<std::string> value = shown_value(kept_key, stripped))
          out += "  " + *value + "\n";
      continue;
    }
    if (stripped.front() == '[') {
      if (stripped.back() != ']') return std::nullopt;
      out += stripped + "\n";
      keeping = false;
      continue;
    }
    const auto setting = setting_line(stripped, signs);
    if (!setting) return std::nullopt;
    keeping = false;
    if (!allowed(setting->first) || text::looks_like_secret_name(setting->first)) continue;
    const std::optional<std::string> value = shown_value(setting->first, setting->second);
    if (!value) continue;
    out += setting->first + " = " + *value + "\n";
    keeping = true;
    kept_key = setting->first;
  }
  return out;
}

bool pip_key(const std::string& key) {
  return is_one_of(key, {"index-url",
                         "extra-index-url",
                         "trusted-host",
                         "find-links",
                         "no-index",
                         "timeout",
                         "default-timeout",
                         "retries",
                         "no-cache-dir",
                         "disable-pip-version-check",
                         "prefer-binary",
                         "only-binary",
                         "no-binary",
                         "require-virtualenv",
                         "break-system-packages",
                         "user",
                         "no-build-isolation",
                         "cert",
                         "proxy",
                         "progress-bar",
                         "pre",
                         "upgrade-strategy",
                         "use-feature",
                         "root-user-action",
                         "no-input",
                         "no-warn-script-location",
                         "keyring-provider"});
}

bool asdfrc_key(const std::string& key) {
  return is_one_of(key, {"legacy_version_file", "use_release_candidates", "always_keep_download",
                         "plugin_repository_last_check_duration",
                         "disable_plugin_short_name_repository", "concurrency"});
}

// npm: registries (a scope's too) and install options; never a "//host/:_authToken" line.
bool npmrc_key(const std::string& key) {
  if (key.starts_with("//")) return false;
  if (key.starts_with("@") && key.ends_with(":registry")) return true;
  return is_one_of(key, {"registry",
                         "strict-ssl",
                         "cafile",
                         "proxy",
                         "https-proxy",
                         "noproxy",
                         "save-exact",
                         "save-prefix",
                         "engine-strict",
                         "legacy-peer-deps",
                         "fund",
                         "audit",
                         "package-lock",
                         "ignore-scripts",
                         "progress",
                         "loglevel",
                         "update-notifier",
                         "fetch-retries",
                         "fetch-timeout",
                         "auto-install-peers",
                         "shamefully-hoist",
                         "node-linker",
                         "strict-peer-dependencies",
                         "prefer-offline",
                         "offline",
                         "omit",
                         "include",
                         "install-strategy"});
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The folder named by the environment variable `name` when it is absolute, else `fallback`.
fs::path folder_from(const char* name, const fs::path& fallback) {
  const fs::path named(variable(name));
  return named.is_absolute() ? named.lexically_normal() : fallback;
}

struct SettingsFile {
  fs::path path;
  SettingsFormat format;
  bool in_read_folder;  // shown at its real path, in a folder the command reads
};

std::vector<SettingsFile> settings_files(const fs::path& home) {
  const fs::path config = folder_from("XDG_CONFIG_HOME", home / ".config");
  std::vector<SettingsFile> files;
  std::vector<fs::path> cargo_homes{home / ".cargo"};
  if (const fs::path named(variable("CARGO_HOME")); named.is_absolute())
    cargo_homes.push_back(named);
  for (const fs::path& cargo : cargo_homes)
    for (const char* name : {"config", "config.toml"})
      files.push_back({cargo / name, SettingsFormat::kCargo, true});
  const std::string goenv = variable("GOENV");
  if (goenv != "off")
    files.push_back({fs::path(goenv).is_absolute() ? fs::path(goenv) : config / "go/env",
                     SettingsFormat::kGoEnv, false});
  files.push_back({folder_from("MISE_CONFIG_DIR", config / "mise") / "config.toml",
                   SettingsFormat::kMise, false});
  files.push_back({home / ".tool-versions", SettingsFormat::kToolVersions, false});
  files.push_back({home / ".asdfrc", SettingsFormat::kAsdfrc, false});
  files.push_back({folder_from("POETRY_CONFIG_DIR", config / "pypoetry") / "config.toml",
                   SettingsFormat::kPoetry, false});
  files.push_back({config / "pip/pip.conf", SettingsFormat::kPip, false});
  files.push_back({home / ".pip/pip.conf", SettingsFormat::kPip, false});
  files.push_back({home / ".npmrc", SettingsFormat::kNpmrc, false});
  return files;
}

}  // namespace

std::optional<std::string> shown_toolchain_settings(std::string_view text, SettingsFormat format) {
  switch (format) {
    case SettingsFormat::kCargo:
      return shown_toml(text, cargo_reach);
    case SettingsFormat::kMise:
      return shown_toml(text, mise_reach);
    case SettingsFormat::kPoetry:
      return shown_toml(text, poetry_reach);
    case SettingsFormat::kGoEnv:
      return shown_go_env(text);
    case SettingsFormat::kToolVersions:
      return shown_tool_versions(text);
    case SettingsFormat::kAsdfrc:
      return shown_ini(text, asdfrc_key, "=");
    case SettingsFormat::kPip:
      return shown_ini(text, pip_key, "=:");
    case SettingsFormat::kNpmrc:
      return shown_ini(text, npmrc_key, "=");
  }
  return std::nullopt;
}

ToolchainSettings toolchain_settings(const fs::path& home) {
  ToolchainSettings found;
  for (const SettingsFile& file : settings_files(home)) {
    std::error_code ec;
    const fs::path real = fs::canonical(file.path, ec);
    if (ec || !fs::is_regular_file(real, ec)) continue;
    std::optional<std::string> shown;
    try {
      shown =
          shown_toolchain_settings(files::read_regular_file(real, kMaxSettingsBytes), file.format);
    } catch (const std::exception&) {
      // Too large, or unreadable: not read in its format.
    }
    if (file.in_read_folder) {
      if (!shown) {
        found.hidden.push_back(real.string());
      } else {
        found.shown.push_back({real.string(), std::move(*shown)});
      }
    } else if (shown) {
      found.shown.push_back({file.path.lexically_normal().string(), std::move(*shown)});
    }
  }
  return found;
}

std::vector<fs::path> withheld_version_settings(const fs::path& home,
                                                const process::Confinement& confinement) {
  std::vector<fs::path> withheld;
  for (const SettingsFile& file : settings_files(home)) {
    if (file.format != SettingsFormat::kMise && file.format != SettingsFormat::kToolVersions)
      continue;
    std::error_code ec;
    if (!fs::is_regular_file(file.path, ec)) continue;
    const std::string shown_at = file.path.lexically_normal().string();
    const bool shown = std::any_of(
        confinement.replaced_files.begin(), confinement.replaced_files.end(),
        [&](const process::ReplacedFile& replaced) { return replaced.path == shown_at; });
    if (!shown) withheld.push_back(file.path);
  }
  return withheld;
}

}  // namespace vilmep
