// Reading the free-text answers of the repair agents before anything acts on them. A test
// repair's answer is run as a shell command, so an answer that is prose is never offered for
// approval; a lint agent's reply names the files that still fail, so a reply that is not such a
// list is shown as the text it is.
//
//   if (!reads_as_command(answer, root)) ...                  // unable to fix
//   if (auto files = listed_project_files(reply, root)) ...   // else show the reply as text
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

// Whether `answer`, stripped, is one line that the shell would start as a command: its quotes
// close, it holds no code fence, and its first word after any `NAME=value` assignments (and an
// opening parenthesis or brace) is a shell builtin that starts a command line (cd, ., exec,
// export, command, set, umask, ulimit) or a program found as the shell finds it from `root`.
bool reads_as_command(std::string_view answer, const std::filesystem::path& root);

// The pieces of a comma-separated `reply` as they stand (white space kept), when each piece,
// stripped, is the relative path of a regular file inside `root` (no "..", not absolute); none
// otherwise, and for an empty reply. Control sequences are removed first.
std::optional<std::vector<std::string>> listed_project_files(std::string_view reply,
                                                             const std::filesystem::path& root);

}  // namespace vilmep
