// Reads the project's MCP server configuration, <project root>/.vilmep/mcp.json, validates each
// server definition and answers the valid servers as normalised records with a list of
// diagnostics. The file is only read, never created or repaired; no file means no servers.
//
//   McpSettings s = load_mcp_settings(project_root, digest_the_user_accepted);  // worker thread
//   if (!s.accepted) ... ask the user about s.servers, keep s.digest once they agree
//
// The file comes with the project, so it is somebody else's until the user accepts its content:
// the user's acceptance is the digest of the file's bytes and the project's path. Only a file
// whose digest is the accepted one is `accepted`; the servers of any other are for showing to
// the user, with their "${VAR}" references as written, and must not be started.
//
// A normalised record is {"type": "stdio", "command", "args", "env"} or
// {"type": "http", "url", "headers"}, members in that order, "${VAR}" references in env and
// header values filled from the environment once accepted. A bad definition is left out with one
// diagnostic ("MCP server 'name' is invalid: <reason>"); a file unusable as a whole gives no
// servers and one of the four whole-file diagnostics below. Diagnostics name the file, members,
// servers and variables, never a configured value.
//
// Threads: a pure function of the file, the environment and the given digest; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::config {

// The file, relative to the project root.
inline constexpr std::string_view kMcpSettingsFile = ".vilmep/mcp.json";

// The whole-file diagnostics, without their final full stop; the application recognises a
// diagnostic that begins with one of them.
inline constexpr std::string_view kMcpUnreadable = "Unable to read .vilmep/mcp.json";
inline constexpr std::string_view kMcpMalformed = ".vilmep/mcp.json contains malformed JSON";
inline constexpr std::string_view kMcpNotObject = ".vilmep/mcp.json must contain a JSON object";
inline constexpr std::string_view kMcpServersNotObject =
    "The 'mcpServers' value in .vilmep/mcp.json must be an object";

struct McpSettings {
  json::Json servers = json::Json::object();  // server name -> normalised record, file order
  // The same records with their "${VAR}" references as written, for showing to the user.
  json::Json written = json::Json::object();
  std::vector<std::string> diagnostics;
  // The digest of the file that was read (mcp_settings_digest); empty when none was read.
  std::string digest;
  // Whether that digest is the accepted one: only then are references filled.
  bool accepted = false;
};

// `accepted_digest`: the digest the user accepted for this project, empty for none.
McpSettings load_mcp_settings(const std::filesystem::path& project_root,
                              std::string_view accepted_digest);

// The parsing step alone, for a file's text; references are filled only with `fill_variables`.
McpSettings parse_mcp_settings(std::string_view config_text, bool fill_variables = true);

// The digest that names the file's content in this project: SHA-256 of the project's path, a
// zero byte and the file's bytes, in hexadecimal.
std::string mcp_settings_digest(const std::filesystem::path& project_root,
                                std::string_view config_text);

// The URL rule for http servers: scheme http or https (any case), a host, a port of digits from
// 0 to 65535 or none.
bool is_http_url(std::string_view url);

}  // namespace vilmep::config
