// What the agent's file tools may not write, whatever the path's resolution allows: git's own
// folders, what git would take for a repository, and this program's control files. These hold
// settings that start programs (git's core.fsmonitor and hooks, the project's MCP servers and
// test command), which the user never approved; the program itself still writes its files. Nor
// may they read this program's own folder, whose settings (the MCP servers' env) hold the
// user's tokens.
//
//   ProjectFile file = ProjectFile::locate(path);
//   refuse_protected_write(file);   // throws ProtectedPathError
//   refuse_own_folder_read(file);   // likewise
//
// Names are compared without regard to case, as case-blind file systems look them up.
#pragma once

#include <stdexcept>
#include <string>

#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

// A write that the file tools refuse; the text names the path and says why.
class ProtectedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ProtectedPathError when the write to `file` would change
// - anything below a folder named ".git" (a repository's folder, or a ".git" file naming one);
// - the project's ".vilmep" folder or ".vilmeprc" file;
// - a file the repository's git settings read (git_include_guard.hpp);
// (and, unless `deleting`) would write in a folder that git would take for a repository (one
// holding HEAD and either objects and refs, or commondir) or make one such, by creating the last
// of those names, or would create a file or folder whose name holds a control character or one
// that can reorder or hide text (ESC, an OSC string, U+202E). Throws std::system_error when a
// folder on the way cannot be examined.
void refuse_protected_write(const ProjectFile& file, bool deleting = false);

// Throws ProtectedPathError when `file`, as its links resolve, lies in the project's ".vilmep"
// folder.
void refuse_own_folder_read(const ProjectFile& file);

}  // namespace vilmep::ai::tools
