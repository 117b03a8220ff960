// The environment handed to code that is not trusted with the user's secrets (confined commands,
// MCP servers): the process's own, without the variables that look like secrets and those the
// caller names as its own.
//
//   auto env = process::passed_environment({.keep = {"NPM_TOKEN"}, .dropped_prefixes = {"APP_"}});
//   process::run({.argv = ..., .env_set = env, .clear_env = true});
//
// A name looks like a secret when one of its words is KEY, APIKEY, SECRET, TOKEN, PASSWORD,
// PASSWD, CREDENTIAL, AUTH, COOKIE, SESSION or PRIVATE, alone or with a final S, or ends with
// PASSWORD, PASSWD, SECRET or TOKEN ("PGPASSWORD"). Words are split at every character that is
// not a letter or digit and where a lower-case letter meets an upper-case one ("_authToken" is
// "auth" and "Token"); case does not matter. So GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY,
// GOOGLE_APPLICATION_CREDENTIALS, SSH_AUTH_SOCK and DBUS_SESSION_BUS_ADDRESS go; KEYBOARD,
// MONKEY and XAUTHORITY stay. A value holding an address with a credential
// (text::has_url_credentials: "https://user:pw@host") goes too. Names in `keep` stay whatever
// they look like.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace process {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

struct EnvironmentRules {
  std::vector<std::string> keep;              // exact names
  std::vector<std::string> dropped_prefixes;  // names beginning so go (case does not matter)
};

// Whether the variable's name looks like a secret's.
bool looks_like_secret_name(std::string_view name);

// `entries` without the variables the rules drop, in their order.
EnvironmentEntries without_secrets(const EnvironmentEntries& entries,
                                   const EnvironmentRules& rules);

// This process's environment without the variables the rules drop.
EnvironmentEntries passed_environment(const EnvironmentRules& rules);

}  // namespace process
