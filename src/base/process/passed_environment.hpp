// The environment handed to code that is not trusted with the user's secrets (confined commands,
// MCP servers): of the process's own variables only those on a fixed list that programs and
// toolchains need, plus those the caller keeps, and never a value that looks like a key.
//
//   process::PassedEnvironment env = process::passed_environment({.keep = {"NPM_TOKEN"}});
//   process::run({.argv = ..., .env_set = env.entries, .clear_env = true});
//
// Passed by name: PATH, HOME, USER, LOGNAME, SHELL, TERM, COLORTERM, TZ, TMPDIR, the XDG base
// folders, and the toolchains' own folders and flags (GOPATH, GOROOT, CARGO_HOME, RUSTUP_HOME,
// VIRTUAL_ENV, CONDA_PREFIX, JAVA_HOME, CC, CFLAGS, ...: kPassedNames); LANG, LANGUAGE and the
// locale categories (LC_ALL, LC_CTYPE, ... LC_IDENTIFICATION, no other LC_ name) while each holds
// a locale's name ("en_US.UTF-8", "C", a list of them for LANGUAGE). Every other name goes
// unless `keep` names it. A value goes even then when it looks like a key (looks_like_key_value):
// a PEM block, an address with a password, a "Password=..." or "AccountKey=..." setting, a Go
// linker's "-X main.dbPass=..."; those names are listed in `withheld`, so the caller can say so.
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

// Whether a value looks like a key: it holds a PEM block ("-----BEGIN "), an address with a
// credential (text::has_url_credentials), or a "name=value" setting whose name looks like a
// secret's (text::looks_like_secret_name) or is PWD or SIG ("Password=", "AccountKey=",
// "password=" in a JDBC address, "sig=" in a signed address, "-X main.dbPass=" in Go's flags).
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
