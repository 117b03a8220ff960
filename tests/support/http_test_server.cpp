#include "tests/support/http_test_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/eventually.hpp"

namespace test_support {

namespace {

// Longer than any test waits: a client that a loaded machine holds up between connecting and
// sending, or between the parts of its request, is still answered. (The library's keep-alive
// time-out also bounds the wait for a connection's first request: at one second, a connection
// whose request came later was closed without a reply.)
constexpr time_t kPatienceSeconds = 600;

// The port `fd` is bound to, or 0 when it is not an internet socket.
int local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Ends the connections this process accepted on `port`: each serving thread, waiting for a
// request or for its client to read, sees the end at once instead of its time-out.
void shut_down_connections(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    if (local_port(static_cast<int>(fd)) != port) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // The listening socket has no peer; a client of this process has the port as its peer's.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(fds);
}

// Serves each connection on a thread of its own, so that connections their clients keep open
// never hold up a new one. Once the server has stopped accepting, the open connections on `port`
// are ended and every thread joined. The server's listening thread alone calls both.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(int port) : port_(port) {}

  void enqueue(std::function<void()> fn) override {
    std::erase_if(threads_, [](Serving& s) {
      if (!*s.done) return false;
      s.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn = std::move(fn), done] {
      fn();
      *done = true;
    });
    threads_.push_back({std::move(thread), std::move(done)});
  }

  void shutdown() override {
    shut_down_connections(port_);
    for (Serving& s : threads_)
      s.thread.join();
    threads_.clear();
  }

 private:
  struct Serving {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  int port_;
  std::list<Serving> threads_;
};

}  // namespace

HttpTestServer::HttpTestServer() : HttpTestServer(std::make_unique<httplib::Server>(), "http") {}

HttpTestServer::HttpTestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  server_->set_keep_alive_timeout(kPatienceSeconds);
  server_->set_read_timeout(kPatienceSeconds);
  server_->set_write_timeout(kPatienceSeconds);
  server_->new_task_queue = [this] { return new ConnectionThreads(port_); };
}

HttpTestServer::~HttpTestServer() {
  stop();
}

void HttpTestServer::start(const std::string& address) {
  port_ = server_->bind_to_any_port(address);
  if (port_ <= 0) throw std::runtime_error("test server cannot bind to " + address);
  host_ = address.find(':') == std::string::npos ? address : "[" + address + "]";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the server runs.
  const ::testing::AssertionResult running =
      eventually([this] { return server_->is_running(); }, {.every = std::chrono::milliseconds(1)});
  if (!running)
    throw std::runtime_error("test server did not start: " + std::string(running.message()));
}

void HttpTestServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string HttpTestServer::url(std::string_view path) const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

}  // namespace test_support
