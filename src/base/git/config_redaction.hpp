// A repository's settings file as it may be shown to code the user does not trust with secrets:
// every address's credential removed (text::without_url_credentials: "https://tok@github.com/"
// becomes "https://github.com/", in section names such as [url "..."] too), and every
// http.extraHeader value (an "Authorization: ..." line) emptied, with the lines that continue it.
// Everything else stays byte for byte, comments included.
//
//   std::string shown = git::redacted_config(files::read_file(".git/config"));
//   for (const std::string& path : git::config_include_paths(text)) ...   // as written
//   for (const std::string& path : git::config_credential_stores(text)) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace git {

std::string redacted_config(std::string_view text);

// The values of include.path and includeIf.<condition>.path in `text`, unquoted, as written
// (relative to the file, or starting with "~/").
std::vector<std::string> config_include_paths(std::string_view text);

// The files the credential.helper values in `text` name as git-credential-store's ("store
// --file=<path>", "store --file <path>"), as written; "~/.git-credentials" for a "store"
// without one.
std::vector<std::string> config_credential_stores(std::string_view text);

}  // namespace git
