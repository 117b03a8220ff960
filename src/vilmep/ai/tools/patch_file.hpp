// The `patch_file` agent tool: replaces an exact piece of a project file's text.
//
//   patch_file({{"filepath", "src/a.c"}, {"old_string", "x = 1;"}, {"new_string", "x = 2;"}})
//     == "Successfully performed 1 replacements in 'src/a.c'."
//
// Without `expected_replacements` exactly one occurrence must exist and it is replaced; with a
// number, the count of non-overlapping occurrences must equal it and all are replaced. The file
// is entered into the current checkpoint before anything is checked and the change is recorded
// after the write; the path is confined to the project (resolve_abs_path) and the file is
// rewritten atomically with its own line ends (file_edit_support.hpp). Every outcome is answered as
// text naming the path as the model gave it; only an argument error (a missing or unknown argument)
// is thrown. Blocking: worker thread.
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error.
std::string patch_file(const json::Json& arguments);

// The registry entry: a synchronous tool named "patch_file".
Tool patch_file_tool();

}  // namespace vilmep::ai::tools
