// Who is at the other end of a TCP connection made on this machine: the user that owns the
// client's socket, as the kernel's socket table says (its socket monitoring, an exact lookup of
// the connection's two addresses). For a server on the loopback that must answer only its own
// user's programs.
//
//   std::optional<uid_t> who = process::peer_owner(accepted_fd);
//   if (who != ::geteuid()) refuse();
#pragma once

#include <optional>

#include <sys/types.h>

namespace process {

// The owner of the socket that connected to `connected` (an accepted IPv4 or IPv6 TCP socket)
// when that socket is in this network namespace; nullopt when the kernel does not know it (the
// client is elsewhere or gone) or cannot be asked.
std::optional<uid_t> peer_owner(int connected);

}  // namespace process
