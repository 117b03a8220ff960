// The other names in a project, by mount, of vilmep's and git's own files (protected_files.hpp)
// and of the home folder: a file or folder mounted inside the project (`mount --bind
// ~/.vilmep.json project/bind.json`, the home folder bound at project/h) shows what it holds under
// names of the project that are the same inodes, which no walk for hard links finds
// (protected_names.hpp looks for names of files with more than one). The confinement hides each
// such mount point whole, as it hides the home folder itself.
//
//   const ProtectedMounts mounted = protected_mounts(root, protected_files(root));
//   for (const std::string& name : mounted.names) confinement.hidden.push_back(root / name);
//
// They are found from the mount table (/proc/self/mountinfo): each mount point strictly inside
// the project whose root (as it shows at its mount point: device and inode) is such a file, or a
// folder that holds one or the home folder (their folders up to /), is named. A mount made later
// is found at the next look; each look reads the mount table and stats what it compares.
//
// Blocking: worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vilmep/confinement/protected_files.hpp"

namespace vilmep {

struct ProtectedMounts {
  // The mount points, relative to the project's real path, "/" between names, in path order.
  std::vector<std::string> names;
  // Why some may be missing (the mount table could not be read); "" when it was read.
  std::string problem;
};

// The mount points inside the project at `root` that show one of `files` (those that exist) or
// the folder `home` (none: no home folder), or a folder holding one, as the mount table
// `mountinfo` (in /proc/self/mountinfo's format) lists them.
ProtectedMounts protected_mounts(const std::filesystem::path& root,
                                 const std::vector<ProtectedFile>& files,
                                 const std::optional<std::filesystem::path>& home,
                                 const std::string& mountinfo);

// The same with this process's mount table and the user's home folder.
ProtectedMounts protected_mounts(const std::filesystem::path& root,
                                 const std::vector<ProtectedFile>& files);

}  // namespace vilmep
