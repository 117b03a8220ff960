// A repository's settings as code the user does not trust with secrets may see them, built from a
// list of the keys it may see rather than by blanking known forms: the file is parsed as git
// parses it, and written again holding only the allowed keys (the repository's layout, remotes,
// branches, submodules, line endings, filters and the like), each value with the credentials of
// its addresses removed (user parts and queries: text::without_url_secrets). Credential helpers,
// aliases, e-mail settings, extra headers, cookie files and every key not on the list are left
// out; so are comments. A file git could not parse is shown empty. The legacy remote files
// (.git/remotes/<name>, .git/branches/<name>) keep only their addresses and refspecs.
//
//   std::string shown = git::shown_config(files::read_file(".git/config"));
//   for (const std::string& path : git::config_include_paths(text)) ...   // as written
//   for (const std::string& path : git::config_credential_stores(text)) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace git {

// The settings file `text` rebuilt from the allowed keys; none when git would not parse it.
std::optional<std::string> shown_config(std::string_view text);

// A legacy remote file as it may be shown: for a file of .git/remotes, its "URL:", "Push:" and
// "Pull:" lines; for one of .git/branches, its first line; each address without credentials.
enum class LegacyRemote { kRemotes, kBranches };
std::string shown_legacy_remote(std::string_view text, LegacyRemote kind);

// The values of include.path and includeIf.<condition>.path in `text`, unquoted, as written
// (relative to the file, or starting with "~/").
std::vector<std::string> config_include_paths(std::string_view text);

// The files the credential.helper values in `text` name as git-credential-store's, however the
// helper is written ("store --file=<path>", "!git credential-store --file <path>", a shell
// function that calls it), as written; "~/.git-credentials" for a store without one.
std::vector<std::string> config_credential_stores(std::string_view text);

// The files http.cookieFile (and http.<url>.cookieFile) name in `text`, as written.
std::vector<std::string> config_cookie_files(std::string_view text);

}  // namespace git
