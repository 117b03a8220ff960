// The `remove_file` agent tool and the deletion gate of goal steps.
//
//   // the code-writing step of a goal: only the plan's deletions may happen in its request
//   GatewayOptions options;
//   options.goal_delete_authorization = goal_deletion_authorization(subtask.remove_files);
//   ... model_gateway(models, prompt, params, options) ...
//   // the tool, called by the tool loop with a copy of the request's context
//   std::string answer = remove_file(json::Json{{"filepath", "src/old.py"}}, context);
//
// The tool removes one regular file inside the project root. It refuses symbolic links (the
// requested entry itself), paths that are absolute, name the root or lead outside it once links
// are followed, and, while the request's gate holds a set, every path not in it. Before the file
// goes it is copied into the current checkpoint; afterwards its path is added to the goal's
// `modified_files`. Every outcome is a text for the model; only argument errors (a missing or
// non-text "filepath", an unknown argument) throw std::invalid_argument.
//
// The gate is the request's RequestContext::goal_delete_authorization: absent means no limit, a
// set holds the project-relative paths (links followed, "/" separators) that may go, so
// "src/a.py", "./src/a.py" and "src/../src/a.py" are one path. Paths compare case-sensitively.
// A nested request carries the gate of the request that made it.
//
// Threads: the tool is synchronous and runs on a worker thread of the tool loop.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

inline constexpr std::string_view kUnauthorizedDeleteMessage =
    "This file cannot be deleted because the plan does not specify that it should be deleted.";

std::string remove_file(const json::Json& arguments, const RequestContext& context);

// The registry entry: a synchronous tool named "remove_file".
Tool remove_file_tool();

// The gate for a request that may delete only `filepaths` (none: no limit), normalised against
// the session's project root; unsafe entries are dropped, so an empty result allows nothing.
std::optional<std::set<std::string>> goal_deletion_authorization(
    const std::optional<std::vector<std::string>>& filepaths);

// The normalised project-relative paths of `filepaths` under `project_root`; entries that are
// absolute, lead outside the root or name it are dropped, entries naming one file merge.
std::set<std::string> normalize_authorized_paths(const std::vector<std::string>& filepaths,
                                                 const std::filesystem::path& project_root);

// Whether the entry `filepath` names under `project_root` (relative, taken lexically, within the
// root) is itself a symbolic link; links on the way to it are not looked at. False on any error.
bool requested_project_path_is_symlink(const std::filesystem::path& project_root,
                                       std::string_view filepath);

}  // namespace vilmep::ai::tools
