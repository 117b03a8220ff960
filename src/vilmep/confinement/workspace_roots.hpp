// The folders outside a project that its own tools read as part of it: the root of the
// workspace or repository that holds the project when vilmep starts in a member of it (git's top
// level, a Cargo workspace, an npm workspace, a go.work), and the git folders that a ".git" file in
// the project names, as git itself names them (a linked work tree). A confined command reads them
// (confined_folders.hpp judges them first).
//
//   EnclosingFolders more = enclosing_folders(real_root);
//
// git is asked (by vilmep's own git, once per call) only where the project's ".git" is not a
// folder and a ".git" exists in it or above it. Blocking.
#pragma once

#include <filesystem>
#include <vector>

namespace vilmep {

struct EnclosingFolders {
  // The enclosing roots and named git folders, each a real path outside the project.
  std::vector<std::filesystem::path> folders;
  // The project is a member of a Cargo workspace above it, whose build folder lies outside it.
  bool in_cargo_workspace = false;
};

// What encloses the project whose real path is `real_root`.
EnclosingFolders enclosing_folders(const std::filesystem::path& real_root);

}  // namespace vilmep
