// Finding the program a command word names, as a shell does before it starts it: a word holding
// "/" names a file (relative to the folder the command runs in), a bare word is looked up in the
// folders of PATH.
//
//   if (!process::is_runnable_program("go", project_root)) ...   // not installed
#pragma once

#include <filesystem>
#include <string_view>

namespace process {

// Whether `word` names an executable regular file: the file itself when the word holds "/"
// (relative to `cwd`), else the first match in PATH (an empty entry is `cwd`; without PATH the
// shell's default folders). An empty word names nothing.
bool is_runnable_program(std::string_view word, const std::filesystem::path& cwd);

}  // namespace process
