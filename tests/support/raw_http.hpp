// One HTTP/1.1 exchange over a plain socket, for tests that must send what a well-behaved client
// never would (no Content-Length, a foreign Host header, a body that is not UTF-8).
//
//   test_support::RawReply r = test_support::raw_http(
//       "127.0.0.1", port, "GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n");
//   EXPECT_EQ(r.status, 200);
//
// The request is sent whole and the reply is read until the server closes the connection (a
// generous receive time-out guards against a hung server). The sending side stays open: a
// server may take a half-closed connection for a dead one and not answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RawReply {
  int status = 0;       // 0 when no status line came back
  std::string headers;  // the header block as received
  std::string body;
};

// `address`: "127.0.0.1" or "::1". Throws std::runtime_error when it cannot connect.
RawReply raw_http(const std::string& address, int port, const std::string& request);

// A request with the given method, target, headers (name, value) and body; nothing is added.
std::string http_request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body = "");

}  // namespace test_support
