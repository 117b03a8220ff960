// IGNORE_DEFAULTS: the text a project's ignore file starts with, gitignore-style patterns for the
// system's own files, version control, editors, package managers, build outputs, temporary
// files, secrets, test output, tool folders of many languages, and binary file types.
//
// One text (not a list): it begins with an empty line, holds "# " comment headings with their
// patterns separated by empty lines, and ends with a line feed after its last pattern.
#pragma once

#include <string_view>

namespace vilmep::config {

extern const std::string_view IGNORE_DEFAULTS;

}  // namespace vilmep::config
