// The user's consent to a project's MCP servers. A project's .vilmep/mcp.json is somebody else's
// text: its servers start, and its "${VAR}" references are filled, only once the user has accepted
// that content of that file in that project. The acceptance is kept in the user's own settings
// (~/.vilmep.json) under the project's path: the file's digest, each server's digest (so that a
// later question can say which servers are new or changed), and when the user let the stdio
// servers run unconfined, the digest of the project's files such a server could load
// (app/internal/mcp_project_digest.hpp), so that a change to any of them is asked about again.
//
//   std::optional<McpAcceptance> earlier = accepted_mcp_record(user_settings, root);
//   McpSettings s = load_mcp_settings(root, earlier ? earlier->digest : "");
//   for (const std::string& line : describe_mcp_servers(s.written, view)) print(line);
//   save_user_setting_changes(user_settings, {mcp_acceptance(root, acceptance)});
//
// Threads: pure functions; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/config/settings_store.hpp"

namespace vilmep::config {

// The member of the user settings that maps a project's key to its acceptance.
inline constexpr std::string_view kAcceptedMcpSettingsMember = "accepted_mcp_settings";

struct McpAcceptance {
  std::string digest;                          // of the file (mcp_settings_digest)
  std::map<std::string, std::string> servers;  // server name -> mcp_server_digest
  // Present when the stdio servers run unconfined: server name -> the project's digest.
  std::optional<std::map<std::string, std::string>> unconfined;
  bool operator==(const McpAcceptance&) const = default;
};

// The project's key in the settings: its path when that is valid UTF-8, else "bytes:" and the
// path's bytes in hexadecimal (a JSON text cannot hold them as they are, and a key changed on the
// way would never match again).
std::string mcp_project_key(const std::filesystem::path& project_root);

// What the user accepted for the project at `project_root`; none when nothing. An acceptance kept
// by an earlier version (the digest alone) has no server digests and is not unconfined.
std::optional<McpAcceptance> accepted_mcp_record(const json::Json& user_settings,
                                                 const std::filesystem::path& project_root);

// The digest the user accepted for the project; empty when there is none.
std::string accepted_mcp_digest(const json::Json& user_settings,
                                const std::filesystem::path& project_root);

// The change that records `acceptance` for the project at `project_root`.
SettingChange mcp_acceptance(const std::filesystem::path& project_root,
                             const McpAcceptance& acceptance);
// The same for a yes to the file whose digest is `digest`, its stdio servers confined.
SettingChange mcp_acceptance(const std::filesystem::path& project_root, std::string digest);

// A short digest of one server's definition as written, to tell a changed server from the one
// the user accepted.
std::string mcp_server_digest(const json::Json& record);

// The changed files a question names of one server; more are counted.
inline constexpr std::size_t kMaxNamedFiles = 20;

// How a server stands against the user's last yes.
enum class ServerMark { kNone, kNew, kChanged, kProgramFilesChanged };

// What the consent question shows of each server: its mark, and for a stdio server the program
// its command resolves to (none: not found).
struct ServerView {
  ServerMark mark = ServerMark::kNone;
  std::optional<std::string> program;
  // kProgramFilesChanged: the files of the project it could load that changed since the yes, in
  // path order; empty when they are not known.
  std::vector<std::string> changed_files;
};

// The lines that show the servers (`servers` as written: references not filled) for the user to
// judge before anything starts: each server's name and transport, then a command with its
// arguments, the program it resolves to and every env entry, or a URL with every header and its
// value as written ("${NAME}" stays; a value that takes a variable servers are not given by
// default is marked "[passes your NAME, ...]"), and the files of the project it could load that
// changed since a yes to running it unconfined (the first kMaxNamedFiles, then a count). Every part
// is escaped so that it shows on its line as it
// is; a word that is not plain is quoted. When some servers are marked, only those are listed,
// first a line that counts them, and a last line counts the others ("as you accepted them").
std::vector<std::string> describe_mcp_servers(const json::Json& servers,
                                              const std::map<std::string, ServerView>& views = {});

}  // namespace vilmep::config
