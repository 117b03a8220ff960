// Checks made before the program starts in a folder: that $HOME names a home folder (the user's
// settings and saved sign-in live there), and that the project is not the whole home folder, a
// folder that holds it or the whole file system unless the user says so.
//
//   if (std::optional<std::string> problem = home_problem()) { print *problem; exit 1; }
//   if (!confirm_start_folder({.folder = cwd, .interactive = isatty(0)})) exit 1;
//
// Both run before the terminal application, on the process's standard streams.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace vilmep {

// Why $HOME cannot be used, or none: set but empty, or not an absolute path (a relative one
// would put the saved sign-in into whatever folder the program starts in):
//   "Error: HOME is \"home\", which is not an absolute path; set it to your home folder."
std::optional<std::string> home_problem();

struct StartFolderCheck {
  std::filesystem::path folder;  // the folder the program starts in: its project
  bool interactive = false;      // a person can answer on `in`
  std::FILE* in = stdin;
  std::FILE* out = stderr;
};

// Whether the program may start in `folder`. The home folder, a folder that holds it and "/"
// hold far more than one project (the user's own files too): the user is asked on `out` and
// answers "y" on `in`; without a person to ask, the start is refused. Any other folder needs no
// question.
// A refusal says on `out` why and what to do.
bool confirm_start_folder(const StartFolderCheck& check);

}  // namespace vilmep
