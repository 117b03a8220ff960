#include "base/process/internal/sock_diag.hpp"

#include <cerrno>
#include <cstdint>

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace process::internal {

namespace {

// Whether a whole message starts at `header` within the `left` bytes received (NLMSG_OK, with
// the lengths compared as one signed type).
bool message_fits(const nlmsghdr* header, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         static_cast<std::int64_t>(header->nlmsg_len) <= left;
}

}  // namespace

bool sock_diag_dump(const void* request, std::size_t size,
                    const std::function<void(const nlmsghdr&)>& each) {
  const files::UniqueFd channel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!channel) return false;
  const timeval patience{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (::send(channel.get(), request, size, 0) < 0) return false;
  const bool dump = (static_cast<const nlmsghdr*>(request)->nlmsg_flags & NLM_F_DUMP) != 0;
  alignas(nlmsghdr) char buffer[32 * 1024];
  while (true) {
    const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); message_fits(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      each(*header);
      if (!dump) return true;  // a single answer, with no end mark after it
    }
  }
}

}  // namespace process::internal
