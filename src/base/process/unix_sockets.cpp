#include "base/process/unix_sockets.hpp"

#include <fstream>
#include <set>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>

#include "base/process/internal/sock_diag.hpp"

namespace process {

namespace {

// The names the kernel's socket monitoring reports; false when it cannot be asked.
bool ask_kernel(std::set<std::string>& names) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_NAME;
  return internal::sock_diag_dump(&ask, sizeof ask, [&](const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return;
    int left = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(&header));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
         RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
      if (attribute->rta_type != UNIX_DIAG_NAME) continue;
      const std::string name(static_cast<const char*>(RTA_DATA(attribute)), RTA_PAYLOAD(attribute));
      if (name.starts_with('/')) names.insert(name.substr(0, name.find('\0')));
    }
  });
}

// The same from /proc/net/unix, whose last column is the name (a name that holds a line break
// is cut there).
void read_table(std::set<std::string>& names) {
  std::ifstream table("/proc/thread-self/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    const std::size_t at = line.find(" /");
    if (at != std::string::npos) names.insert(line.substr(at + 1));
  }
}

}  // namespace

std::vector<std::string> bound_unix_socket_paths() {
  std::set<std::string> names;
  if (!ask_kernel(names)) read_table(names);
  return {names.begin(), names.end()};
}

}  // namespace process
