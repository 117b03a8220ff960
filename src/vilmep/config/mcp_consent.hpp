// The user's consent to a project's MCP servers. A project's .vilmep/mcp.json is somebody else's
// text: its servers start, and its "${VAR}" references are filled, only once the user has accepted
// that content of that file in that project. The acceptance is kept in the user's own settings
// (~/.vilmep.json) as the file's digest under the project's path, so a changed file, or the same
// file in another folder, is asked about again.
//
//   std::string digest = accepted_mcp_digest(user_settings, root);   // "" when none
//   McpSettings s = load_mcp_settings(root, digest);
//   for (const std::string& line : describe_mcp_servers(s.servers)) print(line);
//   save_user_setting_changes(user_settings, {mcp_acceptance(root, s.digest)});
//
// Threads: pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/config/settings_store.hpp"

namespace vilmep::config {

// The member of the user settings that maps a project's path to its accepted digest.
inline constexpr std::string_view kAcceptedMcpSettingsMember = "accepted_mcp_settings";

// The digest the user accepted for the project at `project_root`; empty when there is none.
std::string accepted_mcp_digest(const json::Json& user_settings,
                                const std::filesystem::path& project_root);

// The change that records `digest` as accepted for the project at `project_root`.
SettingChange mcp_acceptance(const std::filesystem::path& project_root, std::string digest);

// One line per server, for the user to judge before anything starts: the server's name and
// transport, then a command with its arguments, or a URL with the names of its headers (never
// their values). Every part is escaped so that it shows on its one line as it is; an argument
// that is not a plain word is quoted.
std::vector<std::string> describe_mcp_servers(const json::Json& servers);

}  // namespace vilmep::config
