// The `save_file` agent tool: creates a project file, or replaces its whole content.
//
//   save_file({{"filepath", "docs/new.md"}, {"contents", "# New\n"}})
//     == "Successfully wrote to file: docs/new.md"
//
// Missing parent folders are created. The file is entered into the current checkpoint first
// and the change (the previous text, empty for a new file) recorded after the write. The path
// is confined to the project (resolve_abs_path); the file is replaced atomically, and an
// existing file that is not UTF-8 text is never overwritten. Every outcome is answered as text
// naming the path as the model gave it; only an argument error is thrown. Blocking: worker
// thread.
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error.
std::string save_file(const json::Json& arguments);

// The registry entry: a synchronous tool named "save_file".
Tool save_file_tool();

}  // namespace vilmep::ai::tools
