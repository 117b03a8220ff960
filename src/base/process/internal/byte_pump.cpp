#include "base/process/internal/byte_pump.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace process::internal {

void pull(int from, Direction& d, bool& failed) {
  if (d.ended || d.buffer.size() >= kPumpBufferBytes) return;
  char chunk[16 * 1024];
  const std::size_t room = std::min(sizeof chunk, kPumpBufferBytes - d.buffer.size());
  const ssize_t n = ::recv(from, chunk, room, 0);
  if (n > 0) {
    d.buffer.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0) {
    d.ended = true;
  } else if (errno != EAGAIN && errno != EINTR) {
    failed = true;
  }
}

void push(int to, Direction& d, bool& failed) {
  if (!d.buffer.empty()) {
    const ssize_t n = ::send(to, d.buffer.data(), d.buffer.size(), MSG_NOSIGNAL);
    if (n > 0) {
      d.buffer.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failed = true;
    }
  }
  if (d.ended && d.buffer.empty() && !d.shut) {
    ::shutdown(to, SHUT_WR);
    d.shut = true;
  }
}

short wanted(const Direction& from_it, const Direction& to_it) {
  short events = 0;
  if (!from_it.ended && from_it.buffer.size() < kPumpBufferBytes) events |= POLLIN;
  if (!to_it.buffer.empty()) events |= POLLOUT;
  return events;
}

}  // namespace process::internal
