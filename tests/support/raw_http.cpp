#include "tests/support/raw_http.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace test_support {

namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int connect_to(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
  }
  return fd;
}

}  // namespace

RawReply raw_http(const std::string& address, int port, const std::string& request) {
  Socket socket(connect_to(address, port));
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may refuse a large body early; read its answer anyway
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.fd(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // the test's event loop takes signals
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  RawReply reply;
  const std::size_t end = received.find("\r\n\r\n");
  reply.headers = received.substr(0, end);
  if (end != std::string::npos) reply.body = received.substr(end + 4);
  if (received.rfind("HTTP/1.", 0) == 0 && received.size() >= 12) {
    reply.status = std::stoi(received.substr(9, 3));
  }
  return reply;
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers)
    out += name + ": " + value + "\r\n";
  return out + "\r\n" + body;
}

}  // namespace test_support
