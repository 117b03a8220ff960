#include "base/http/local_server.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/internal/request_framing.hpp"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

using internal::content_length;
using internal::is_ambiguous;
using internal::kHeadEnd;
using internal::trim_ows;

// How long, and how much of, the unread rest of a request is drained after the answer.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1024 * 1024;
// How long a body may take to follow its head before the connection counts as a flood's.
constexpr std::chrono::seconds kBodyGrace{1};

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  }
  return true;
}

bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Waits until `fd` is ready for `events`. False at the deadline or once the server is stopping.
bool wait_ready(int fd, short events, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

bool send_all(int fd, std::string_view data, int wake_fd, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, wake_fd, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what is readable to `buffer`, waiting for it until the deadline. False at the end of
// the input, on a failure, at the deadline or once the server is stopping.
bool read_some(int fd, std::string& buffer, int wake_fd, Clock::time_point deadline) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_ready(fd, POLLIN, wake_fd, deadline)) return false;
  }
}

std::string render(const ServerResponse& response, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason_phrase(response.status);
  out += "\r\n";
  const bool has_body = !response.content_type.empty();
  if (has_body) out += "Content-Type: " + response.content_type + "\r\n";
  for (const Header& h : response.headers) {
    // A line break would end the header early: such a line is left out.
    if ((h.name + h.value).find_first_of("\r\n") != std::string::npos) continue;
    out += h.name + ": " + h.value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(has_body ? response.body.size() : 0) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (has_body && !head_only) out += response.body;
  return out;
}

// One accepted connection and the time it has left.
struct Connection {
  int fd;
  int wake;
  Clock::time_point deadline;
  bool continued = false;  // "100 Continue" has been sent

  bool read_more(std::string& buffer) { return read_some(fd, buffer, wake, deadline); }
  bool send(std::string_view data) { return send_all(fd, data, wake, deadline); }
};

// A client that waits for leave to send its body gets it.
bool grant_continue(Connection& c, const ServerRequest& request) {
  if (c.continued) return true;
  const std::optional<std::string> expect = find_header(request.headers, "expect");
  if (!expect || !same_header_name(*expect, "100-continue")) return true;
  return c.send("HTTP/1.1 100 Continue\r\n\r\n");
}

// Decodes a chunked body that starts at the front of `in` into `body`. Answers as read_body.
int read_chunked(Connection& c, std::string& in, std::string& body, std::size_t max_body) {
  internal::ChunkedReader reader(/*keep=*/true);
  for (;;) {
    const int step = reader.step(in, max_body);
    if (step == 0) body = std::move(reader.body());
    if (step != internal::ChunkedReader::kNeedMore) return step;
    if (!c.read_more(in)) return -1;
  }
}

// Reads the body the request's head announces, after the head's bytes already in `buffer`, into
// request.body. Answers 0 when it is complete, the error status to answer with, or -1 when the
// connection failed or ran out of time.
int read_body(Connection& c, std::string& buffer, ServerRequest& request, std::size_t max_body) {
  const std::optional<std::string> coding = find_header(request.headers, "transfer-encoding");
  if (coding) {
    // Both framings at once is how requests are smuggled past a proxy: refused.
    if (find_header(request.headers, "content-length")) return 400;
    if (!same_header_name(*coding, "chunked")) return 501;
    if (!grant_continue(c, request)) return -1;
    return read_chunked(c, buffer, request.body, max_body);
  }
  const std::optional<std::size_t> length = content_length(request.headers);
  if (!length) return 400;
  if (*length > max_body) return 413;
  if (*length > buffer.size() && !grant_continue(c, request)) return -1;
  while (buffer.size() < *length) {
    if (!c.read_more(buffer)) return -1;
  }
  buffer.resize(*length);
  request.body = std::move(buffer);
  return 0;
}

// Takes what a readable connection sent into `buffer`. False when the connection ended or failed.
bool receive(int fd, std::string& buffer) {
  char chunk[8192];
  const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// The address of a connection's peer, as bytes.
std::string source_of(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(peer);
    return std::string(reinterpret_cast<const char*>(&in4.sin_addr), sizeof in4.sin_addr);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return std::string(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
  }
  return {};
}

// Tells a client that waits for leave to send its body to go on, without waiting: the interim
// answer fits in a new connection's send buffer. False when it could not be sent whole.
bool send_continue_now(int fd) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const ssize_t n = ::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(kContinue.size());
}

}  // namespace

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead out;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first = request_line.find(' ');
  const std::size_t second =
      first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view method = request_line.substr(0, first);
  const std::string_view target = request_line.substr(first + 1, second - first - 1);
  const std::string_view version = request_line.substr(second + 1);
  if (!is_token(method) || !is_target(target)) return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  out.method = method;
  out.target = target;

  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return std::nullopt;
    out.headers.push_back({std::string(name), std::string(value)});
  }
  return out;
}

std::unique_ptr<LocalServer> LocalServer::bind(const std::string& host, int port,
                                               LocalServerLimits limits) {
  if (port < 0 || port > 65535) {
    throw std::system_error(EINVAL, std::generic_category(), "port " + std::to_string(port));
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw std::system_error(EINVAL, std::generic_category(), "not an address: " + host);
  }

  files::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) throw_errno("socket");
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    throw_errno("bind " + host + " port " + std::to_string(port));
  }
  // A burst of connections waits in the queue until the gathering thread takes it.
  const int backlog = static_cast<int>(std::clamp<std::size_t>(limits.max_waiting, 16, SOMAXCONN));
  if (::listen(fd.get(), backlog) != 0) throw_errno("listen");
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    throw_errno("getsockname");
  }
  const int bound_port = family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
  files::UniqueFd wake_read(pipe_fds[0]);
  files::UniqueFd wake_write(pipe_fds[1]);
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe");
  return std::unique_ptr<LocalServer>(new LocalServer(
      std::move(fd), std::move(wake_read), std::move(wake_write), files::UniqueFd(pipe_fds[0]),
      files::UniqueFd(pipe_fds[1]), bound_port, limits));
}

LocalServer::LocalServer(files::UniqueFd listener, files::UniqueFd wake_read,
                         files::UniqueFd wake_write, files::UniqueFd answered_read,
                         files::UniqueFd answered_write, int port, LocalServerLimits limits)
    : listener_(std::move(listener)),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)),
      answered_read_(std::move(answered_read)),
      answered_write_(std::move(answered_write)),
      port_(port),
      limits_(limits) {}

LocalServer::~LocalServer() {
  stop();
}

void LocalServer::start(Handler handler, AccessLog log) {
  std::lock_guard lock(stop_mu_);
  if (started_) throw std::logic_error("LocalServer::start called twice");
  started_ = true;
  handler_ = std::move(handler);
  log_ = std::move(log);
  // The gathering thread waits on the listener and the wake-up pipe, which is never read, so one
  // byte in it ends it and every wait of the serving threads.
  threads_.emplace_back([this] { gather(); });
  const std::size_t count = std::max<std::size_t>(limits_.max_connections, 1);
  for (std::size_t i = 0; i < count; ++i)
    threads_.emplace_back([this] { work(); });
}

void LocalServer::stop() {
  std::lock_guard lock(stop_mu_);
  const char byte = 0;
  // A full pipe already holds a wake-up; any other failure leaves nothing to wake.
  [[maybe_unused]] const ssize_t n = ::write(wake_write_.get(), &byte, 1);
  {
    std::lock_guard ready_lock(ready_mu_);
    stopping_ = true;
  }
  ready_cv_.notify_all();
  for (std::thread& thread : threads_)
    thread.join();
  threads_.clear();
  ready_.clear();
  answered_.clear();
  listener_.reset();
}

void LocalServer::hand_over(Waiting connection) {
  {
    std::lock_guard lock(ready_mu_);
    ready_.push_back(std::move(connection));
  }
  ready_cv_.notify_one();
}

bool LocalServer::arrive(Waiting& w) {
  if (!receive(w.fd.get(), w.buffer)) return false;
  if (w.arrival->whole(w.buffer)) {
    hand_over(std::move(w));
    return false;
  }
  if (w.arrival->head_in() && !w.head_at) w.head_at = Clock::now();
  if (w.arrival->awaits_continue() && !w.continued) {
    w.continued = true;
    if (!send_continue_now(w.fd.get())) return false;
  }
  return true;
}

void LocalServer::hand_back(files::UniqueFd fd) {
  {
    std::lock_guard lock(answered_mu_);
    answered_.push_back(Answered{std::move(fd), Clock::now() + kDrainTime});
  }
  // A full pipe already holds a wake-up.
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(answered_write_.get(), &byte, 1);
}

void LocalServer::take_answered(std::deque<Answered>& answered) {
  char bytes[256];
  while (::read(answered_read_.get(), bytes, sizeof bytes) > 0) {
  }
  std::vector<Answered> taken;
  {
    std::lock_guard lock(answered_mu_);
    taken.swap(answered_);
  }
  const std::size_t most = std::max<std::size_t>(limits_.max_waiting, 1);
  for (Answered& a : taken) {
    if (answered.size() >= most) answered.pop_front();  // the oldest has had its answer longest
    answered.push_back(std::move(a));
  }
}

void LocalServer::gather() {
  std::deque<Waiting> waiting;       // oldest first
  std::deque<Answered> answered;     // oldest first
  constexpr std::size_t kFirst = 3;  // the listener, the wake-up pipe, the hand-back pipe
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::erase_if(waiting, [&](const Waiting& w) { return w.deadline <= now; });
    std::erase_if(answered, [&](const Answered& a) { return a.deadline <= now; });
    int wait_ms = -1;
    std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0},
                               {wake_read_.get(), POLLIN, 0},
                               {answered_read_.get(), POLLIN, 0}};
    const auto wait_until = [&](int fd, Clock::time_point deadline) {
      fds.push_back({fd, POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      const int ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
    };
    for (const Waiting& w : waiting) {
      wait_until(w.fd.get(), w.deadline);
      // A head held over the bound in its grace is judged again when the grace ends.
      if (w.head_at && *w.head_at + kBodyGrace > now) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*w.head_at + kBodyGrace - now).count();
        wait_ms = std::min(wait_ms, static_cast<int>(left));
      }
    }
    for (const Answered& a : answered)
      wait_until(a.fd.get(), a.deadline);
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;

    // The answered connections: closed once their client closes them, fails, or has sent
    // more than is drained.
    std::deque<Answered> open;
    for (std::size_t i = 0; i < answered.size(); ++i) {
      Answered& a = answered[i];
      if (fds[kFirst + waiting.size() + i].revents != 0) {
        std::string rest;
        if (!receive(a.fd.get(), rest)) continue;
        a.drained += rest.size();
        if (a.drained >= kDrainBytes) continue;
      }
      open.push_back(std::move(a));
    }
    answered = std::move(open);
    if (fds[2].revents != 0) take_answered(answered);

    // What the waiting connections sent: a whole request (or enough to refuse it) goes to the
    // serving threads; an ended or failed connection is closed.
    std::deque<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Waiting& w = waiting[i];
      if (fds[kFirst + i].revents == 0 || arrive(w)) still.push_back(std::move(w));
    }
    waiting = std::move(still);
    bound_waiting(waiting);

    if (fds[0].revents != 0 && !accept_all(waiting, answered)) return;
  }
}

void LocalServer::bound_waiting(std::deque<Waiting>& waiting) const {
  const std::size_t most = std::max<std::size_t>(limits_.max_waiting, 1);
  // Those whose head is in, then the others, each group bounded on its own: beyond the bound the
  // oldest of the source that holds the most goes, one that has not begun what it owes (the body,
  // the head) before one that has. A body may follow its head by kBodyGrace: a head in for less
  // than that is not taken for a flood's, and such heads are held up to twice the bound (beyond
  // that the oldest goes) until they have waited their grace.
  const Clock::time_point now = Clock::now();
  for (const bool heads : {true, false}) {
    const auto in_group = [heads](const Waiting& w) { return w.arrival->head_in() == heads; };
    const auto idle = [heads](const Waiting& w) {
      return heads ? !w.arrival->body_begun(w.buffer.size()) : w.buffer.empty();
    };
    const auto graced = [heads, now](const Waiting& w) {
      return heads && w.head_at && now - *w.head_at < kBodyGrace;
    };
    auto held = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), in_group));
    for (; held > most; --held) {
      std::map<std::string_view, std::size_t> per_source;
      std::string_view heaviest;
      std::size_t heaviest_count = 0;
      for (const Waiting& w : waiting) {
        if (!in_group(w)) continue;
        const std::size_t count = ++per_source[w.source];
        if (count > heaviest_count) {
          heaviest_count = count;
          heaviest = w.source;
        }
      }
      const std::string source(heaviest);
      const auto of_source = [&](const Waiting& w) { return in_group(w) && w.source == source; };
      auto gone = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
        return of_source(w) && idle(w) && !graced(w);
      });
      const bool over_twice = held > 2 * most;
      if (gone == waiting.end() && over_twice) {
        gone = std::find_if(waiting.begin(), waiting.end(),
                            [&](const Waiting& w) { return of_source(w) && idle(w); });
      }
      if (gone == waiting.end() && (over_twice || !heads))
        gone = std::find_if(waiting.begin(), waiting.end(), of_source);
      if (gone == waiting.end()) break;
      waiting.erase(gone);
    }
  }
}

bool LocalServer::accept_all(std::deque<Waiting>& waiting, std::deque<Answered>& answered) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int connection = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer),
                                     &peer_size, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: free the oldest answered or silent connection, or back off instead
        // of spinning on the pending one.
        if (!answered.empty()) {
          answered.pop_front();
          continue;
        }
        if (!waiting.empty()) {
          waiting.pop_front();
          continue;
        }
        pollfd wake{wake_read_.get(), POLLIN, 0};
        if (::poll(&wake, 1, 100) > 0) return false;
      }
      return true;
    }
    Waiting w{
        files::UniqueFd(connection), std::string(), Clock::now() + limits_.io_timeout,
        std::make_shared<internal::RequestArrival>(limits_.max_head_bytes, limits_.max_body_bytes),
        source_of(peer)};
    // A request that came with its connection is served without taking a waiting place.
    if (!arrive(w)) continue;
    waiting.push_back(std::move(w));
    bound_waiting(waiting);
  }
}

void LocalServer::work() {
  for (;;) {
    Waiting next;
    {
      std::unique_lock lock(ready_mu_);
      ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      next = std::move(ready_.front());
      ready_.pop_front();
    }
    if (serve(next.fd.get(), std::move(next.buffer), next.deadline, next.continued)) {
      hand_back(std::move(next.fd));
    }
  }
}

bool LocalServer::serve(int fd, std::string buffer, Clock::time_point deadline, bool continued) {
  Connection connection{fd, wake_read_.get(), deadline, continued};
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find(kHeadEnd)) == std::string::npos) {
    if (buffer.size() > limits_.max_head_bytes + kHeadEnd.size()) break;
    if (!connection.read_more(buffer)) return false;
  }

  std::optional<RequestHead> head;
  ServerResponse answer;
  ServerRequest request;
  if (head_end == std::string::npos || head_end > limits_.max_head_bytes) {
    answer.status = 431;
  } else if (!(head = parse_request_head(std::string_view(buffer).substr(0, head_end)))) {
    answer.status = 400;
  } else {
    request.socket = fd;
    request.method = std::move(head->method);
    request.target = std::move(head->target);
    request.headers = std::move(head->headers);
    buffer.erase(0, head_end + kHeadEnd.size());
    const int refused = is_ambiguous(request.headers)
                            ? 400
                            : read_body(connection, buffer, request, limits_.max_body_bytes);
    if (refused < 0) return false;
    answer.status = refused;
    if (refused == 0) {
      std::lock_guard lock(handler_mu_);
      try {
        answer = handler_(request);
      } catch (...) {
        answer = ServerResponse{.status = 500};
      }
    }
  }

  const std::string reply = render(answer, request.method == "HEAD");
  connection.deadline = Clock::now() + limits_.io_timeout;
  const bool sent = connection.send(reply);
  if (log_) {
    std::lock_guard lock(handler_mu_);
    log_(request.method, request.target, answer.status);
  }
  if (!sent) return false;
  // The unread rest of the request is drained for a moment before the socket closes (closing
  // over unread data would reset the connection under the answer), by the gathering thread.
  ::shutdown(fd, SHUT_WR);
  return true;
}

}  // namespace http
