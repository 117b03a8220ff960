// Whether a write of the model's file tools would change a file that the repository's own git
// settings read: one that an include.path or includeIf.*.path setting names inside the work tree,
// or a settings file that lies there. git obeys such a file as it obeys .git/config (fsmonitor,
// a hooks path, textconv and diff programs), so, like the program's own settings files, it is
// changed only with the user's approval (a shell command the user approves, or by hand).
//
//   refuse_git_settings_write(file);   // throws ProtectedPathError
//
// Blocking (runs git): worker threads only.
#pragma once

#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools {

// Throws ProtectedPathError (write_guard.hpp) when `file`, as written or as its links resolve,
// is one the repository's settings read. Nothing is refused outside a repository, without a git
// program, or where git cannot read the settings (git then reads none of them).
void refuse_git_settings_write(const ProjectFile& file);

}  // namespace vilmep::ai::tools
