// The `save_file` agent tool: creates a project file, or replaces its whole content.
//
//   save_file({{"filepath", "docs/new.md"}, {"contents", "# New\n"}})
//     == "Successfully wrote to file: docs/new.md"
//
// A file the goal's tools read or wrote is replaced only when it is still as they last read or
// wrote it (checkpoints/file_versions.hpp): one that changed since (the user saved it, another
// program committed it) is left as it is, the answer asks the model to read it again, and the
// tool's registry entry tells the user in a yellow line. Any other file that exists is the
// goal's to replace; a file that does not exist is created. Missing parent folders are created.
// The file is entered into the current checkpoint first and the change (the previous content,
// empty for a new file) recorded after the write. An existing file keeps its line ends (a CR LF
// file stays CR LF: file_edit_support.hpp); a new one is written as given. The path is confined
// to the project
// (resolve_abs_path); the file is replaced atomically, and an existing file that is not UTF-8 text
// is never overwritten. Every outcome is answered as text naming the path as the model gave it;
// only an argument error is thrown. Blocking: worker thread.
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error.
std::string save_file(const json::Json& arguments);

// The registry entry "save_file": save_file on a worker thread, then the user's line about a
// refused write.
Tool save_file_tool();

}  // namespace vilmep::ai::tools
