#include "tests/support/private_network.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {
namespace {

constexpr int kUnavailable = 77;

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// New namespaces for this (single-threaded) process, loopback up and 127.0.0.1 the resolver.
bool enter_private_network(std::chrono::seconds resolver_patience) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0) {
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  } else if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char path[] = "/tmp/private-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  ::close(fd);
  const bool bound = write_file(path, "nameserver 127.0.0.1\noptions attempts:2 timeout:" +
                                          std::to_string(resolver_patience.count()) + "\n") &&
                     ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the mount keeps the file
  if (!bound) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 &&
                  (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
  if (s >= 0) ::close(s);
  return up;
}

// The answer to one DNS query, or empty for a message that is not one or a query left unanswered.
std::string answer(const std::string& query, const Resolver& resolver,
                   std::map<std::pair<std::string, int>, int>& asked) {
  if (query.size() < 12) return {};
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    if (length > 63 || at + 1 + length > query.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + 1 + i])));
    at += 1 + length;
  }
  if (at + 5 > query.size()) return {};
  const std::size_t question_end = at + 5;
  const int type =
      (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
  const Answer found = resolver(name, type, asked[{name, type}]++);
  if (found && found->size() == 1 && found->front() == kNoReply) return {};
  std::string out = query.substr(0, 2);
  out += found ? "\x81\x80" : "\x81\x83";  // an answer; NXDOMAIN without one
  out += std::string("\x00\x01", 2);
  std::string records;
  int count = 0;
  for (const std::string& address : found.value_or(std::vector<std::string>{})) {
    unsigned char bytes[16];
    const bool v4 = type == 1 && ::inet_pton(AF_INET, address.c_str(), bytes) == 1;
    const bool v6 = type == 28 && ::inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    if (!v4 && !v6) continue;
    const std::size_t size = v4 ? 4 : 16;
    records += std::string("\xc0\x0c", 2);                      // the question's name
    records += query.substr(at + 1, 2);                         // its type
    records += std::string("\x00\x01\x00\x00\x00\x00\x00", 7);  // IN, a TTL of 0 and
    records += static_cast<char>(size);                         // the length
    records.append(reinterpret_cast<const char*>(bytes), size);
    ++count;
  }
  out += static_cast<char>(0);
  out += static_cast<char>(count);
  out += std::string("\x00\x00\x00\x00", 4);
  out += query.substr(12, question_end - 12);
  return out + records;
}

void serve_dns(int fd, const Resolver& resolver, const std::atomic<bool>& stopping) {
  std::map<std::pair<std::string, int>, int> asked;
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[1500];
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n <= 0) continue;
    const std::string reply =
        answer(std::string(buffer, static_cast<std::size_t>(n)), resolver, asked);
    if (reply.empty()) continue;
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
  }
}

// In the child: the body's text, or why it failed.
std::string run_child(const Resolver& resolver, const std::function<std::string()>& body) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return "failed: no DNS stand-in: " + std::string(std::strerror(errno));
  }
  std::atomic<bool> stopping{false};
  std::thread dns([&] { serve_dns(fd, resolver, stopping); });
  std::string out;
  try {
    out = body();
  } catch (const std::exception& e) {
    out = std::string("failed: ") + e.what();
  }
  stopping = true;
  dns.join();
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> in_private_network(Resolver resolver,
                                              const std::function<std::string()>& body,
                                              std::chrono::seconds resolver_patience) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "failed: no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "failed: no child";
  if (child == 0) {
    ::close(fds[0]);
    if (!enter_private_network(resolver_patience)) ::_exit(kUnavailable);
    const std::string out = run_child(resolver, body);
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kUnavailable) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: the child ended badly";
  return out;
}

}  // namespace test_support
