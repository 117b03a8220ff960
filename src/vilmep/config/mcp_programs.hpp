// What a project's stdio MCP server runs: the program its command resolves to (what a yes to
// running it unconfined covers is app/internal/mcp_project_digest.hpp's).
//
//   std::optional<fs::path> program = resolve_server_program(record, root);
//
// `record` is a normalised stdio record of .vilmep/mcp.json ({"command", "args", "env"}), the
// server starts in the project root. Blocking: files are looked at; call off the event loop.
#pragma once

#include <filesystem>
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

}  // namespace vilmep::config
