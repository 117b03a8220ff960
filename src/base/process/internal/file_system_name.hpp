// Internals of src/base/process: the name of the file system a path lies on, as people know it
// ("ext4", "overlayfs", "fuse", "nfs"), for messages that say why an overlay could not be mounted
// there, and whether it is overlayfs.
//
//   file_system_name("/src/app") == "overlayfs"   // a project inside a container
//   on_overlayfs("/src/app") == true
#pragma once

#include <string>

namespace process::internal {

// The name of the file system that `path` (links followed) lies on; "a file system of type
// 0x<magic>" for one not known here, "an unknown file system" when the path cannot be examined.
std::string file_system_name(const std::string& path);

// Whether `path` (links followed) lies on overlayfs; false when it cannot be examined.
bool on_overlayfs(const std::string& path);

}  // namespace process::internal
