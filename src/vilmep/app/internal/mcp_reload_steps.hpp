// The steps of an MCP configuration reload that need no application (terminal_app_mcp.hpp):
// which diagnostics make the file unusable, which servers changed, and the report lines.
// Included only by the application's sources and their tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep {

// The server names a reload adds, removes and changes.
struct McpServerChanges {
  std::set<std::string> added;
  std::set<std::string> removed;
  std::set<std::string> changed;
};

// Whether a diagnostic marks the configuration file as unusable as a whole.
bool _has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics);
// Definitions compared by value: object members in any order, arrays in order.
McpServerChanges _mcp_server_changes(const json::Json& previous, const json::Json& current);
std::vector<std::string> _mcp_reload_report(const std::set<std::string>& added,
                                            const std::set<std::string>& removed,
                                            const std::set<std::string>& changed,
                                            const std::vector<std::string>& diagnostics,
                                            const std::vector<std::string>& failures);

}  // namespace vilmep
