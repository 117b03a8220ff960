#include "base/process/loopback_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/internal/byte_pump.hpp"

namespace process {

namespace {

using files::UniqueFd;
using internal::Direction;
using internal::pull;
using internal::push;
using internal::wanted;

// Exit statuses of the helper that enters the namespace.
enum HelperExit : int { kListened = 0, kNoUserNamespace = 10, kNoNetworkNamespace = 11 };

// The address of `port` on the loopback.
sockaddr_storage loopback_address(const LoopbackPort& port, socklen_t& size) {
  sockaddr_storage storage{};
  if (port.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port.port);
    size = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port.port);
    size = sizeof *in;
  }
  return storage;
}

// In the helper: a socket listening on `port` of the namespace's loopback, which may not be up
// yet (bound all the same), or -1. Only system calls: the helper is a fork of a process with
// threads.
int listen_on(const LoopbackPort& port) {
  const int fd = ::socket(port.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (port.ipv6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  }
  socklen_t size = 0;
  const sockaddr_storage address = loopback_address(port, size);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A message that carries one descriptor and the index of its port. Its parts point at each
// other: made in place, never copied.
struct FdMessage {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  std::uint32_t index = 0;
  iovec data{&index, sizeof index};
  msghdr header{};

  FdMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Sends `fd` with the index of its port over `channel`. Only system calls (see listen_on).
void send_listener(int channel, int fd, std::uint32_t index) {
  FdMessage message;
  message.index = index;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  while (::sendmsg(channel, &message.header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// One socket and its index received over `channel`; false at its end.
bool receive_listener(int channel, UniqueFd& fd, std::uint32_t& index) {
  FdMessage message;
  ssize_t n = 0;
  while ((n = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof message.index)) return false;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return false;
  int received = -1;
  std::memcpy(&received, CMSG_DATA(header), sizeof received);
  fd = UniqueFd(received);
  index = message.index;
  return true;
}

bool same_namespace(int fd, const char* ours) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(ours, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A connection made inside and its counterpart on the host's loopback.
struct Connection {
  UniqueFd inside;
  UniqueFd outside;
  bool connecting = true;
  Direction out;  // inside to outside
  Direction in;   // outside to inside
  // A side that hung up (both ways closed) is no longer polled: nothing more comes from it and
  // nothing more can reach it.
  bool inside_hung = false;
  bool outside_hung = false;
  bool failed = false;

  bool done() const {
    return failed || (out.shut && in.shut && out.buffer.empty() && in.buffer.empty());
  }
};

pollfd inside_poll(const Connection& c) {
  if (c.connecting || c.inside_hung) return {-1, 0, 0};
  return {c.inside.get(), wanted(c.out, c.in), 0};
}

pollfd outside_poll(const Connection& c) {
  if (c.connecting) return {c.outside.get(), POLLOUT, 0};
  if (c.outside_hung) return {-1, 0, 0};
  return {c.outside.get(), wanted(c.in, c.out), 0};
}

// A side that hung up: what it sent is read to its end, nothing more is sent to it.
void hang_up(bool& hung, Direction& to_it) {
  hung = true;
  to_it.buffer.clear();
  to_it.ended = true;
  to_it.shut = true;
}

// Moves what can be moved between the two sockets of `c`.
void serve(Connection& c, short inside_events, short outside_events) {
  if ((inside_events | outside_events) & POLLERR) {
    c.failed = true;
    return;
  }
  if (c.connecting) {
    if (!outside_events) return;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(c.outside.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      c.failed = true;
      return;
    }
    c.connecting = false;
    return;
  }
  if (inside_events & (POLLIN | POLLHUP)) pull(c.inside.get(), c.out, c.failed);
  if (outside_events & (POLLIN | POLLHUP)) pull(c.outside.get(), c.in, c.failed);
  if ((inside_events & POLLHUP) && c.out.ended) hang_up(c.inside_hung, c.in);
  if ((outside_events & POLLHUP) && c.in.ended) hang_up(c.outside_hung, c.out);
  if (!c.outside_hung) push(c.outside.get(), c.out, c.failed);
  if (!c.inside_hung) push(c.inside.get(), c.in, c.failed);
}

}  // namespace

std::vector<InsideListener> listen_inside(pid_t pid, const std::vector<LoopbackPort>& ports) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  const UniqueFd net(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!net) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  // The user namespace that owns the network namespace: entering it gives the right to enter
  // the network namespace. None to enter when it is this process's own.
  UniqueFd user(::ioctl(net.get(), NS_GET_USERNS));
  if (user && same_namespace(user.get(), "/proc/self/ns/user")) user.reset();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const pid_t helper = ::fork();
  if (helper < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (helper == 0) {
    if (user && ::setns(user.get(), CLONE_NEWUSER) != 0) ::_exit(kNoUserNamespace);
    if (::setns(net.get(), CLONE_NEWNET) != 0) ::_exit(kNoNetworkNamespace);
    for (std::uint32_t i = 0; i < ports.size(); ++i) {
      const int fd = listen_on(ports[i]);
      if (fd < 0) continue;
      send_listener(theirs.get(), fd, i);
      ::close(fd);
    }
    ::_exit(kListened);
  }
  theirs.reset();
  std::vector<InsideListener> listening;
  UniqueFd fd;
  std::uint32_t index = 0;
  while (receive_listener(ours.get(), fd, index)) {
    if (index < ports.size()) listening.push_back({std::move(fd), ports[index]});
  }
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kListened) {
    const bool user_failed = WIFEXITED(status) && WEXITSTATUS(status) == kNoUserNamespace;
    throw std::system_error(
        EPERM, std::generic_category(),
        user_failed ? "cannot enter the user namespace of process " + std::to_string(pid)
                    : "cannot enter the network namespace of process " + std::to_string(pid));
  }
  return listening;
}

std::unique_ptr<LoopbackRelay> LoopbackRelay::start(pid_t pid,
                                                    const std::vector<LoopbackPort>& ports) {
  std::vector<InsideListener> listening = listen_inside(pid, ports);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::unique_ptr<LoopbackRelay> relay(new LoopbackRelay(std::move(listening), std::move(stop)));
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

LoopbackRelay::LoopbackRelay(std::vector<InsideListener> listening, UniqueFd stop)
    : listening_(std::move(listening)), stop_(std::move(stop)) {
  for (const InsideListener& l : listening_)
    set_nonblocking(l.fd.get());
}

LoopbackRelay::~LoopbackRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void LoopbackRelay::run() {
  std::list<Connection> connections;
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({stop_.get(), POLLIN, 0});
    for (const Connection& c : connections) {
      fds.push_back(inside_poll(c));
      fds.push_back(outside_poll(c));
    }
    const bool room = connections.size() < kMaxRelayedConnections;
    for (const InsideListener& l : listening_)
      fds.push_back({l.fd.get(), static_cast<short>(room ? POLLIN : 0), 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    std::size_t at = 1;
    for (auto it = connections.begin(); it != connections.end(); at += 2) {
      serve(*it, fds[at].revents, fds[at + 1].revents);
      it = it->done() ? connections.erase(it) : std::next(it);
    }
    for (const InsideListener& l : listening_) {
      if (!fds[at++].revents) continue;
      UniqueFd inside(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!inside) continue;
      UniqueFd outside(::socket(l.port.ipv6 ? AF_INET6 : AF_INET,
                                SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!outside) continue;
      socklen_t size = 0;
      const sockaddr_storage address = loopback_address(l.port, size);
      // Refused at once: the connection inside is closed, as a refused one would be.
      if (::connect(outside.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 &&
          errno != EINPROGRESS)
        continue;
      connections.push_back({std::move(inside), std::move(outside)});
    }
  }
}

}  // namespace process
