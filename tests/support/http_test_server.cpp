#include "tests/support/http_test_server.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/eventually.hpp"

namespace test_support {

HttpTestServer::HttpTestServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  // Idle keep-alive connections must not hold stop() up for long.
  server_->set_keep_alive_timeout(1);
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
