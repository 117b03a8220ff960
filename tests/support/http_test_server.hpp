// A cpp-httplib server for tests: listens on 127.0.0.1 with an ephemeral port, serves from a
// thread of its own, and stops and joins that thread when destroyed.
//
//   test_support::HttpTestServer srv;
//   srv.server().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hello", "text/plain");
//   });
//   srv.start();
//   std::string url = srv.url("/hi");   // "http://127.0.0.1:<port>/hi"
//
// Register handlers before start(). For HTTPS pass an httplib::SSLServer; url() then says https.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

namespace test_support {

class HttpTestServer {
 public:
  HttpTestServer() : HttpTestServer(std::make_unique<httplib::Server>(), "http") {}
  HttpTestServer(std::unique_ptr<httplib::Server> server, std::string scheme);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds to 127.0.0.1 and serves until stop(). Throws std::runtime_error when it cannot bind.
  void start();
  // Stops serving and joins the thread; idempotent.
  void stop();

  int port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
