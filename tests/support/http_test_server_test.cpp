// The tests' HTTP server answers a client however late its request comes after it connected (a
// loaded machine can hold a client up that long), and stopping does not wait for a connection its
// client keeps open.
#include "tests/support/http_test_server.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

TEST(HttpTestServer, AnswersALateFirstRequestAndStopsWithItsConnectionStillOpen) {
  HttpTestServer srv;
  srv.server().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  srv.start();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(srv.port()));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A client held up between connecting and sending, as load can hold one up.
  std::this_thread::sleep_for(1500ms);
  const std::string request = "GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[4096];
  while (reply.find("hello") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << "reply: " << reply;
  EXPECT_NE(reply.find("hello"), std::string::npos) << "reply: " << reply;

  // The connection stays open, kept alive for a next request that never comes.
  std::future<void> stopped = std::async(std::launch::async, [&srv] { srv.stop(); });
  const bool prompt = stopped.wait_for(60s) == std::future_status::ready;
  ::close(fd);  // ends a stop that waits for the connection
  stopped.wait();
  EXPECT_TRUE(prompt) << "stop() waited for the connection its client kept open";
}

}  // namespace
}  // namespace test_support
