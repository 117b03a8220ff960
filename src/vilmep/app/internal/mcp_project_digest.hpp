// What a yes to running a project's stdio MCP servers unconfined covers: every file of the
// project such a server could load, so that the yes holds only while none of them changes. A
// server's interpreter loads far more than the files its settings name (an imported module
// beside the script, a new json.py shadowing the standard one, a sourced shell file, a
// dependency in node_modules, an .npmrc, a .pth in the project's virtualenv, a -c string's
// imports), so the digest is of the project's files themselves: each file and link by its path
// and status (kind, mode, inode, size, modification and change times), without reading it.
// Left out: folders as such (a new entry shows by itself), anything in a `.git` at any depth,
// `.vilmep` and `.vilmeprc` at the root, and what the repository's ignore rules ignore (untracked),
// except below a node_modules, .venv or venv folder, where interpreters load from whatever git
// says. Past the status record's bound the digest is one that never repeats.
//
//   std::string digest = mcp_project_digest(root);   // kept with the user's (U) answer
//
// Blocking: walks the project and may run git; a worker thread.
#pragma once

#include <filesystem>
#include <string>

namespace vilmep {

std::string mcp_project_digest(const std::filesystem::path& root);

}  // namespace vilmep
