// The `list_folder` agent tool: one page of a project folder's immediate entries, folders first,
// each with its stored one-line summary from the code-base index when it has one.
//
//   std::string listing = co_await list_folder(json::Json{{"folder_path", "src"}, {"end", 50}});
//   // "Listing entries 1 to 50 of src/: \n- app/ - The application\n- main.cpp"
//
// Arguments: "folder_path" (required; relative to the project root, "." or "" for the root),
// "start" and "end" (1-based, inclusive; defaults 1 and 500). The ignore files that the project
// configuration names are read again on every call; entries they exclude are not listed.
// Folders (a link to a folder counts as one) come first, each group sorted by name in code-point
// order. The answer begins with the header "Listing of <folder>/: " for a whole folder or
// "Listing entries <start> to <end> of <folder>/: " for part of one.
//
// The folder goes through resolve_abs_path: a folder outside the project root (through "..", an
// absolute path or a symbolic link) is refused. Expected failures are answers that begin with
// "Error" (an end below the start, a start below 1 or past the last entry, a folder that is
// missing, not a folder or outside the project); argument errors (a missing or non-text folder, a
// position that is not a whole number, an unknown argument) throw std::invalid_argument, and so
// does a configuration whose "ignore_files" is not a list of texts; a folder or ignore file that
// cannot be read throws std::system_error (or std::runtime_error for an ignore file that is not
// UTF-8). Loop thread only; the folder is scanned on a worker thread.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep {

aio::Awaitable<std::string> list_folder(json::Json arguments);

// The registry entry: an asynchronous tool named "list_folder".
ai::Tool list_folder_tool();

}  // namespace vilmep
