// What a yes to running a project's stdio MCP servers unconfined covers: every file of the
// project such a server could load, so that the yes holds only while none of them changes. A
// server's interpreter loads far more than the files its settings name (an imported module
// beside the script, a new json.py shadowing the standard one, a sourced shell file, a
// dependency in node_modules, an .npmrc and the file its node-options require, a .pth in any
// virtualenv, a byte-code file in __pycache__ that carries its source's size and time, a module
// in build/lib on sys.path, the dist/ file its arguments name), and git's ignore rules say
// nothing of what it loads, so the record is of the project's files themselves, ignored or not:
// each file and link by its path and status (kind, mode, inode, size, modification and change
// times), without reading it. Left out: folders as such (a new entry shows by itself), anything
// in a `.git` at any depth, and `.vilmep` and `.vilmeprc` at the root, vilmep's own.
//
// At most kMaxCoveredEntries entries are recorded: past them, or where a folder cannot be read,
// `unwatched` says why and the digest is one that never repeats, so that the yes holds for one
// start alone.
//
// The record of the files a yes covers is kept in the project's .vilmep folder, so that a later
// question can name the files that changed since.
//
//   McpProjectFiles files = mcp_project_files(root);   // its digest kept with the (U) answer
//   keep_mcp_project_files(root, files);
//   ...
//   if (auto then = kept_mcp_project_files(root, accepted_digest))
//     for (const std::string& path : changed_project_files(*then, mcp_project_files(root))) ...
//
// Blocking: walks the project; a worker thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

inline constexpr std::size_t kMaxCoveredEntries = 200'000;

struct McpProjectFiles {
  std::string digest;
  // Each covered path and its status as text.
  std::map<std::string, std::string> files;
  // Why the files could not all be recorded; "" when they were.
  std::string unwatched;
};

McpProjectFiles mcp_project_files(const std::filesystem::path& root,
                                  std::size_t max_entries = kMaxCoveredEntries);

std::string mcp_project_digest(const std::filesystem::path& root);

// Whether the yes covers the file at `path` (relative to the project root).
bool covered_by_mcp_yes(std::string_view path);

// The paths made, changed or removed from `before` to `now`, in path order.
std::vector<std::string> changed_project_files(const McpProjectFiles& before,
                                               const McpProjectFiles& now);

// Keeps `files` as the record of what the yes covers. Never throws: a failure is logged, and a
// later question cannot name what changed.
void keep_mcp_project_files(const std::filesystem::path& root, const McpProjectFiles& files);

// The record kept, when it is the one whose digest is `digest`; none otherwise.
std::optional<McpProjectFiles> kept_mcp_project_files(const std::filesystem::path& root,
                                                      const std::string& digest);

}  // namespace vilmep
