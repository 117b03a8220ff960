// A cpp-httplib server for tests: listens on 127.0.0.1 (or another address of this machine) with
// an ephemeral port, serves from a thread of its own, and stops and joins that thread when
// destroyed.
//
//   test_support::HttpTestServer srv;
//   srv.server().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hello", "text/plain");
//   });
//   srv.start();
//   std::string url = srv.url("/hi");   // "http://127.0.0.1:<port>/hi"
//
// Register handlers before start(). For HTTPS pass an httplib::SSLServer; url() then says https.
// A file that registers handlers includes <httplib.h>.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

// cpp-httplib's declarations are declared here only: its header, among the largest a test compiles,
// is included by the files that register handlers or build requests.
namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace test_support {

class HttpTestServer {
 public:
  HttpTestServer();
  HttpTestServer(std::unique_ptr<httplib::Server> server, std::string scheme);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds to `address` (a numeric address of this machine) and serves until stop(). Throws
  // std::runtime_error when it cannot bind.
  void start(const std::string& address = "127.0.0.1");
  // Stops serving and joins the thread; idempotent.
  void stop();

  int port() const { return port_; }
  // "<scheme>://<address>:<port>" followed by `path` (an IPv6 address in brackets).
  std::string url(std::string_view path = "") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
