// Internals of src/base/process: the user namespaces of confined children. Root's confined child
// runs in a user namespace that maps every id root's own namespace holds, each to itself (all of
// them on the host; those given to a container's namespace inside one), so that the files of other
// users in its work folder are theirs inside too, and root may write them confined as it does
// plainly (confinement.cpp keeps root's rights over files alone). An ordinary user's child is
// mapped to its own user and group alone, by bubblewrap or by the overlay's spawn
// (internal/overlay_spawn.cpp), through write_namespace_file.
//
//   Fd ns = full_user_namespace();   // root, before starting bubblewrap
//   ... bubblewrap --userns <n> (ns placed at n), or setns(ns, CLONE_NEWUSER) before it starts
//
// Blocking: starts a short-lived child of its own.
#pragma once

#include <string>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"

namespace process::internal {

// A new user namespace, a child of this process's, open (closed on exec): each id this process's
// namespace holds is mapped to itself, and no further user namespace may be made in it
// (user.max_user_namespaces is 0 there, where /proc/sys can be written; the system call filter
// refuses new namespaces anyway). Throws SpawnError.
files::UniqueFd full_user_namespace();

// Writes `text` to /proc/<pid>/<file> (a user namespace's "uid_map", "gid_map" or "setgroups").
// Throws SpawnError naming the file.
void write_namespace_file(pid_t pid, const std::string& file, const std::string& text);

}  // namespace process::internal
