// Finding the program a command word names, as a shell does before it starts it: a word holding
// "/" names a file (relative to the folder the command runs in), a bare word is looked up in the
// folders of PATH.
//
//   if (!process::is_runnable_program("go", project_root)) ...   // not installed
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace process {

// The executable regular file `word` names: the file itself when the word holds "/" (relative
// to `cwd`), else the first match in `path` (a PATH value; none: this process's PATH, or without
// one the shell's default folders; an empty or relative entry counts from `cwd`). None for an
// empty word and for a word that names no such file.
std::optional<std::filesystem::path> find_runnable_program(
    std::string_view word, const std::filesystem::path& cwd,
    std::optional<std::string_view> path = std::nullopt);

// Whether find_runnable_program finds a file.
bool is_runnable_program(std::string_view word, const std::filesystem::path& cwd);

}  // namespace process
