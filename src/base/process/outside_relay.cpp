#include "base/process/outside_relay.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/aio/name_lookup.hpp"
#include "base/http/address_class.hpp"
#include "base/process/internal/byte_pump.hpp"

namespace process {

namespace {

using files::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// How long a request may take to arrive, its name to resolve and its target to answer.
constexpr auto kSetUpPatience = std::chrono::seconds(30);

// A name lookup's answer, shared by the worker that waits and the C library's thread that answers.
struct LookupAnswer {
  UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};  // readable once answered
  std::mutex mu;
  aio::Addresses found;
};

// Waits until `fd` has `events`, the stop descriptor fires or `deadline` passes; true for the
// first.
bool wait_ready(int fd, short events, int stop, Clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents) return false;
    return true;
  }
}

void send_whole(int fd, std::string_view data, int stop) {
  const auto deadline = Clock::now() + kSetUpPatience;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else if (!wait_ready(fd, POLLOUT, stop, deadline)) {
      return;
    }
  }
}

void answer_refusal(int fd, int stop, std::string_view status, const std::string& why) {
  send_whole(fd,
             "HTTP/1.1 " + std::string(status) +
                 "\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(why.size() + 1) + "\r\nConnection: close\r\n\r\n" + why + "\n",
             stop);
}

// A request as a proxy reads it: where it goes, and what to send there first.
struct Target {
  std::string host;
  std::string port;
  bool tunnel = false;
  std::string
      first_bytes;  // for a request that is not a tunnel: the request as the target takes it
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "host:port" or "[v6]:port" (the port `fallback` when none is given).
bool split_authority(std::string_view authority, const char* fallback, Target& t) {
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  t.port = port.empty() ? fallback : std::string(port);
  return !t.host.empty() && !t.port.empty() &&
         std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The target of a request head (with what followed it in `rest`); none for one a proxy does not
// take.
std::optional<Target> read_target(const std::string& head, const std::string& rest) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view uri = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  Target t;
  if (method == "CONNECT") {
    t.tunnel = true;
    if (!split_authority(uri, "", t)) return std::nullopt;
    t.first_bytes = rest;
    return t;
  }
  if (ascii_lower(uri.substr(0, 7)) != "http://") return std::nullopt;
  const std::string_view after = uri.substr(7);
  const std::size_t slash = after.find('/');
  if (!split_authority(after.substr(0, slash), "80", t)) return std::nullopt;
  const std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
  // One request per connection: the next one may name another host.
  std::string out = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  std::string_view headers = std::string_view(head).substr(line_end + 2);
  while (!headers.empty()) {
    const std::size_t end = headers.find("\r\n");
    const std::string_view header = headers.substr(0, end);
    headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    if (header.empty()) break;
    const std::string name = ascii_lower(header.substr(0, header.find(':')));
    if (name == "connection" || name == "proxy-connection" || name == "proxy-authorization" ||
        name == "keep-alive")
      continue;
    out += std::string(header) + "\r\n";
  }
  t.first_bytes = out + "Connection: close\r\n\r\n" + rest;
  return t;
}

// Binds `fd` (a new TCP socket) to a port of the kernel's choice on any address of its family;
// answers the port, or none when it cannot be bound.
std::optional<std::uint16_t> bound_port(int fd) {
  sockaddr_storage any{};
  socklen_t size = sizeof any;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size) != 0) return std::nullopt;
  // getsockname of an unbound socket answers its family's any address with port 0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), size) != 0) return std::nullopt;
  size = sizeof any;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size) != 0) return std::nullopt;
  if (any.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(any).sin_port);
  if (any.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(any).sin6_port);
  return std::nullopt;
}

// The first address of `t` the relay may reach, connected; else the reason, answered to `inside`.
UniqueFd connect_outside(const Target& t, int inside, int stop) {
  auto answer = std::make_shared<LookupAnswer>();
  if (!answer->ready) {
    answer_refusal(inside, stop, "502 Bad Gateway",
                   "the name " + t.host + " could not be looked up");
    return {};
  }
  const auto deadline = Clock::now() + kSetUpPatience;
  aio::start_name_lookup(t.host, t.port, [answer](aio::Addresses found) {
    {
      std::lock_guard lock(answer->mu);
      answer->found = std::move(found);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(answer->ready.get(), &one, sizeof one);
  });
  if (!wait_ready(answer->ready.get(), POLLIN, stop, deadline)) {
    answer_refusal(inside, stop, "504 Gateway Timeout",
                   "the name " + t.host + " was not resolved in time");
    return {};
  }
  aio::Addresses found;
  {
    std::lock_guard lock(answer->mu);
    found = answer->found;
  }
  if (found.first() == nullptr) {
    answer_refusal(inside, stop, "502 Bad Gateway",
                   "the name " + t.host + " could not be resolved");
    return {};
  }
  std::string refused;
  for (const addrinfo* a = found.first(); a != nullptr; a = a->ai_next) {
    UniqueFd out(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Bound before it is judged: the route is asked with the source port the connection uses.
    const std::optional<std::uint16_t> source = out ? bound_port(out.get()) : std::nullopt;
    if (!out || !source) continue;
    if (!is_outside_address(*a->ai_addr, a->ai_addrlen, *source)) {
      if (refused.empty()) refused = aio::numeric_host(*a);
      continue;
    }
    if (::connect(out.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) continue;
    if (!wait_ready(out.get(), POLLOUT, stop, deadline)) break;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(out.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return out;
  }
  if (!refused.empty()) {
    answer_refusal(inside, stop, "403 Forbidden",
                   "vilmep's relay refuses " + refused +
                       ": an address of this machine, its link or a cloud's metadata service");
  } else {
    answer_refusal(inside, stop, "502 Bad Gateway", "no address of " + t.host + " answered");
  }
  return {};
}

// Carries bytes both ways until both sides have ended or the relay stops.
void carry(int inside, int outside, int stop) {
  internal::Direction out;  // inside to outside
  internal::Direction in;   // outside to inside
  bool failed = false;
  while (!failed && !(out.shut && in.shut)) {
    pollfd fds[3] = {{inside, internal::wanted(out, in), 0},
                     {outside, internal::wanted(in, out), 0},
                     {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents || ((fds[0].revents | fds[1].revents) & POLLERR)) return;
    if (fds[0].revents & (POLLIN | POLLHUP)) internal::pull(inside, out, failed);
    if (fds[1].revents & (POLLIN | POLLHUP)) internal::pull(outside, in, failed);
    internal::push(outside, out, failed);
    internal::push(inside, in, failed);
  }
}

// Serves one connection made inside: its request, then the bytes both ways.
void serve_connection(UniqueFd inside, int stop) {
  const auto deadline = Clock::now() + kSetUpPatience;
  std::string got;
  std::size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxHeadBytes) {
      answer_refusal(inside.get(), stop, "431 Request Header Fields Too Large",
                     "the request is too long");
      return;
    }
    if (!wait_ready(inside.get(), POLLIN, stop, deadline)) return;
    char chunk[4096];
    const ssize_t n = ::recv(inside.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  const std::optional<Target> target = read_target(got.substr(0, end + 2), got.substr(end + 4));
  if (!target) {
    answer_refusal(inside.get(), stop, "400 Bad Request",
                   "vilmep's relay takes CONNECT host:port and http:// requests only");
    return;
  }
  const UniqueFd outside = connect_outside(*target, inside.get(), stop);
  if (!outside) return;
  if (target->tunnel) send_whole(inside.get(), "HTTP/1.1 200 Connection established\r\n\r\n", stop);
  send_whole(outside.get(), target->first_bytes, stop);
  carry(inside.get(), outside.get(), stop);
}

}  // namespace

bool is_outside_address(const sockaddr& address, socklen_t length, std::uint16_t source_port) {
  return !http::is_link_scope_address(address, length) &&
         !http::is_own_address(address, length,
                               {.protocol = IPPROTO_TCP, .source_port = source_port});
}

struct OutsideRelay::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

std::unique_ptr<OutsideRelay> OutsideRelay::start(pid_t pid) {
  std::vector<InsideListener> listening = listen_inside(pid, {{false, kOutsideProxyPort}});
  if (listening.empty()) {
    throw std::system_error(EADDRINUSE, std::generic_category(),
                            "cannot listen at 127.0.0.1:" + std::to_string(kOutsideProxyPort) +
                                " inside the confinement");
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) throw std::system_error(errno, std::generic_category(), "eventfd");
  std::unique_ptr<OutsideRelay> relay(
      new OutsideRelay(std::move(listening.front().fd), std::move(stop)));
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

OutsideRelay::OutsideRelay(UniqueFd listening, UniqueFd stop)
    : listening_(std::move(listening)), stop_(std::move(stop)) {
  ::fcntl(listening_.get(), F_SETFL, ::fcntl(listening_.get(), F_GETFL) | O_NONBLOCK);
}

OutsideRelay::~OutsideRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void OutsideRelay::run() {
  std::list<Worker> workers;
  // Written by a worker that ends, so that a full relay takes connections again.
  const UniqueFd ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  while (true) {
    workers.remove_if([](Worker& w) {
      if (!w.done) return false;
      w.thread.join();
      return true;
    });
    const bool room = workers.size() < kMaxRelayedConnections;
    pollfd fds[3] = {{stop_.get(), POLLIN, 0},
                     {listening_.get(), static_cast<short>(room ? POLLIN : 0), 0},
                     {ended.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[2].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(ended.get(), &count, sizeof count);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    UniqueFd inside(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!inside) continue;
    Worker& w = workers.emplace_back();
    w.thread =
        std::thread([&w, fd = std::move(inside), stop = stop_.get(), wake = ended.get()]() mutable {
          serve_connection(std::move(fd), stop);
          w.done = true;
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
        });
  }
  for (Worker& w : workers)
    w.thread.join();
}

}  // namespace process
