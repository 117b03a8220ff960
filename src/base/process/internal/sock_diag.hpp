// Asking the kernel's socket monitoring (NETLINK_SOCK_DIAG) about its socket table: one request,
// each answer's message handed over in turn (a dump's many, or an exact lookup's one).
//
//   internal::sock_diag_dump(&request, sizeof request, [&](const nlmsghdr& m) { ... });
#pragma once

#include <cstddef>
#include <functional>

#include <linux/netlink.h>

namespace process::internal {

// Sends `request` (a nlmsghdr and its body, `size` bytes) and calls `each` with every message of
// the answer (one when the request is not flagged NLM_F_DUMP). True when the answer came whole;
// false when the kernel could not be asked, answered with an error (no such socket) or not within
// a few seconds.
bool sock_diag_dump(const void* request, std::size_t size,
                    const std::function<void(const nlmsghdr&)>& each);

}  // namespace process::internal
