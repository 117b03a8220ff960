// The UNIX sockets bound to a path in this machine's network namespace, as the kernel's socket
// table has them (its socket monitoring, or /proc/net/unix where that cannot be asked): what a
// confinement hides from its child wherever the folders it shows hold one (confinement.hpp).
//
//   for (const std::string& path : process::bound_unix_socket_paths()) ...  // "/run/x.sock"
#pragma once

#include <string>
#include <vector>

namespace process {

// The absolute path names the sockets of the calling thread's network namespace were bound to,
// each once, as given to bind() (the file may have been renamed or removed since). Names bound
// relative to a folder, abstract names and unnamed sockets are left out.
std::vector<std::string> bound_unix_socket_paths();

}  // namespace process
