// The environment handed to code that is not trusted with the user's secrets (confined commands,
// MCP servers): of the process's own variables only those on a fixed list that programs and
// toolchains need, plus those the caller keeps, and never a value that looks like a key.
//
//   process::PassedEnvironment env = process::passed_environment({.keep = {"NPM_TOKEN"}});
//   process::run({.argv = ..., .env_set = env.entries, .clear_env = true});
//
// Passed by name: PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE, every LC_*, TERM, COLORTERM,
// TZ, TMPDIR, the XDG base folders, and the toolchains' own folders and flags (GOPATH, GOROOT,
// CARGO_HOME, RUSTUP_HOME, VIRTUAL_ENV, CONDA_PREFIX, JAVA_HOME, CC, CFLAGS, ...: kPassedNames).
// Every other name goes unless `keep` names it. A value goes even then when it looks like a key
// (looks_like_key_value): a PEM block, an address with a password, a "Password=..." or
// "AccountKey=..." setting; those names are listed in `withheld`, so the caller can say so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace process {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

struct EnvironmentRules {
  std::vector<std::string> keep;  // exact names passed beside the fixed list
  // Whether the build's and the network's variables of the list are passed (GOPROXY, GOPRIVATE,
  // GOFLAGS, CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, RUSTFLAGS: is_build_or_network_name): their
  // values may carry a key in a form no check knows ("-DDB_PW=...", a token in a proxy's path).
  // The project's own commands get them; the model's commands, which build nothing of their own
  // with the user's flags and reach no network, do not.
  bool build_and_network = true;
};

struct PassedEnvironment {
  EnvironmentEntries entries;
  // Names the list or `keep` passes whose value was left out because it looks like a key.
  std::vector<std::string> withheld;
};

// Whether the name is passed without the caller keeping it.
bool is_passed_name(std::string_view name);

// Whether the name is one of the build's or the network's variables of the list.
bool is_build_or_network_name(std::string_view name);

// Whether a name looks like a secret's: one of its words is KEY, APIKEY, SECRET, TOKEN,
// PASSWORD, PASSWD, CREDENTIAL, AUTH, COOKIE, SESSION or PRIVATE, alone or with a final S, or it
// ends with PASSWORD, PASSWD, SECRET or TOKEN ("PGPASSWORD"). Words are split at every character
// that is not a letter or digit and where a lower-case letter meets an upper-case one
// ("_authToken" is "auth" and "Token"); case does not matter.
bool looks_like_secret_name(std::string_view name);

// Whether a value looks like a key: it holds a PEM block ("-----BEGIN "), an address with a
// credential (text::has_url_credentials), or a "name=value" setting whose name looks like a
// secret's or is PWD, PASS or SIG ("Password=", "AccountKey=", "password=" in a JDBC address,
// "sig=" in a signed address).
bool looks_like_key_value(std::string_view value);

// `entries` as the rules pass them, in their order.
PassedEnvironment allowed_environment(const EnvironmentEntries& entries,
                                      const EnvironmentRules& rules);

// This process's environment as the rules pass it.
PassedEnvironment passed_environment(const EnvironmentRules& rules);

// A search path of colon-separated folders (PYTHONPATH) without its empty and relative entries,
// which a program reads against its working folder; none when no entry is left.
std::optional<std::string> absolute_entries(std::string_view search_path);

}  // namespace process
