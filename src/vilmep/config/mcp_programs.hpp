// What a project's stdio MCP server runs: the program its command resolves to, and the files of
// the project whose content decides what it does, so that a server the user lets run unconfined
// is asked about again once any of them changes.
//
//   std::optional<fs::path> program = resolve_server_program(record, root);
//   std::string digest = program_files_digest(record, root);   // kept with the user's yes
//
// `record` is a normalised stdio record of .vilmep/mcp.json ({"command", "args", "env"}), the
// server starts in the project root. Blocking: files are read; call off the event loop.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/json/json.hpp"

namespace vilmep::config {

// The program the server's command names, as a shell would find it: a command holding "/" names
// a file (relative to the project root), a bare one is looked up in the server's own PATH (its
// env entry; an empty or relative entry counts from the project root), else among the programs
// vilmep trusts (process/program_table.hpp), never in a folder a confined command may write. None
// when no executable regular file is found.
std::optional<std::filesystem::path> resolve_server_program(const json::Json& record,
                                                            const std::filesystem::path& root);

// The project's files that decide what the server runs, each by its path relative to the root
// with the SHA-256 of what it holds ("absent" when nothing is there; a folder: every file below
// it by name and content, links by their target): its program when that lies in the project;
// every argument, and the part of an argument after "=", that names a path in the project (the
// script of `python3 server.py` or `node server.js`, `./tools/server.sh`); the package folder of
// `python3 -m pkg` (pkg/ or pkg.py); the package `npx` would run from node_modules (its folder
// and its node_modules/.bin entry); and what the env entries name in the project, split at ":",
// "=" and blanks (`"PATH": "./tools:/usr/bin"`, `"NODE_OPTIONS": "--require ./x.js"`). Past a
// bound on the files read (20,000 files, 256 MiB) a folder's digest is one that never repeats.
std::map<std::string, std::string> server_program_files(const json::Json& record,
                                                        const std::filesystem::path& root);

// One digest of server_program_files.
std::string program_files_digest(const json::Json& record, const std::filesystem::path& root);

}  // namespace vilmep::config
