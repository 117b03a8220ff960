// A client kept off local networks, behind the user's proxy, in a private network whose names
// rebind: public when the client looks them up, private when anyone looks again. The proxy here
// records what it is asked and where it would connect (looking names up as a proxy does), and
// answers itself; nothing leaves the private network.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"

#include "tests/support/private_network.hpp"
#include "tests/support/raw_server.hpp"

namespace {

using test_support::RawServer;

// Public when first asked, a private address when asked again.
test_support::Answer rebinding(const std::string& name, int type, int asked) {
  if (name == "metadata.internal") return std::nullopt;
  if (type != 1) return std::vector<std::string>{};
  if (name == "first.test")
    return std::vector<std::string>{asked == 0 ? "93.184.215.14" : "10.0.0.7"};
  if (name == "socks.test")
    return std::vector<std::string>{asked == 0 ? "93.184.215.15" : "10.0.0.8"};
  if (name == "next.test") {
    return std::vector<std::string>{asked == 0 ? "93.184.215.16" : "169.254.169.254"};
  }
  return std::nullopt;
}

// Where a proxy would connect for `host`: its own lookup.
std::string looked_up(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "(not found)";
  char text[NI_MAXHOST] = {};
  ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  return text;
}

// What the proxy was asked, in order.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

std::string host_header(const std::string& head) {
  const std::size_t at = head.find("\r\nHost: ");
  if (at == std::string::npos) return "(none)";
  return head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
}

// Answers a request that came through the tunnel, or to the proxy itself: "/hop" redirects to
// next.test.
void answer_inner(int fd, const std::string& head, Log& log) {
  const std::string line = head.substr(0, head.find("\r\n"));
  log.add("  " + line + " for " + host_header(head));
  const bool hop = line.find("/hop ") != std::string::npos;
  test_support::send_all(fd, hop ? "HTTP/1.1 302 Found\r\nLocation: http://next.test/end\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n"
                                   "\r\npage");
}

RawServer::Serve http_proxy(Log& log) {
  return [&log](int fd, const std::atomic<bool>&) {
    const std::string head = test_support::read_head(fd);
    const std::string line = head.substr(0, head.find("\r\n"));
    if (line.starts_with("CONNECT ")) {
      const std::string target = line.substr(8, line.find(' ', 8) - 8);
      log.add(line + " -> " + looked_up(target.substr(0, target.rfind(':'))));
      test_support::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      answer_inner(fd, test_support::read_head(fd), log);
      return;
    }
    const std::size_t host_at = line.find("://") + 3;
    const std::string host = line.substr(host_at, line.find_first_of(":/", host_at) - host_at);
    log.add(line + " -> " + looked_up(host));
    answer_inner(fd, head, log);
  };
}

bool read_exactly(int fd, std::string& out, std::size_t n) {
  out.clear();
  while (out.size() < n) {
    char buffer[256];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

RawServer::Serve socks_proxy(Log& log) {
  return [&log](int fd, const std::atomic<bool>&) {
    std::string bytes;
    if (!read_exactly(fd, bytes, 2) ||
        !read_exactly(fd, bytes, static_cast<unsigned char>(bytes[1]))) {
      return;
    }
    test_support::send_all(fd, std::string("\x05\x00", 2));
    if (!read_exactly(fd, bytes, 4)) return;
    std::string host;
    if (bytes[3] == 1) {
      if (!read_exactly(fd, bytes, 4)) return;
      host = std::to_string(static_cast<unsigned char>(bytes[0])) + "." +
             std::to_string(static_cast<unsigned char>(bytes[1])) + "." +
             std::to_string(static_cast<unsigned char>(bytes[2])) + "." +
             std::to_string(static_cast<unsigned char>(bytes[3]));
    } else if (bytes[3] == 3) {
      if (!read_exactly(fd, bytes, 1) ||
          !read_exactly(fd, host, static_cast<unsigned char>(bytes[0]))) {
        return;
      }
    } else {
      return;
    }
    if (!read_exactly(fd, bytes, 2)) return;
    log.add("SOCKS " + host + " -> " + looked_up(host));
    test_support::send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    answer_inner(fd, test_support::read_head(fd), log);
  };
}

// GETs `url` through `proxy` as a public-only client that follows redirects: "200 page" or the
// kind of error.
std::string fetch_through(const std::string& proxy, const std::string& url) {
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
    ::unsetenv(name);
  try {
    return aio::run([](std::string u) -> aio::Awaitable<std::string> {
      http::Client client({.connect_timeout = std::chrono::seconds(20),
                           .follow_redirects = true,
                           .allow_plain_http = true,
                           .public_addresses_only = true});
      http::Request request{.url = u};
      http::Response r = co_await client.send(std::move(request));
      co_return std::to_string(r.status) + " " + r.body;
    }(url));
  } catch (const http::Error& e) {
    return std::string("refused: ") + std::string(http::to_string(e.kind()));
  }
}

// In the private network, with an HTTP and a SOCKS proxy: what `requests` answers for the
// proxies' addresses, then what the proxies were asked, a line each. The proxies serve on threads
// of their own, so each request's lines (where the proxy connects, then the request it carries)
// are given in the order of their first lines, not of their arrival.
std::optional<std::string> behind_proxies(
    const std::function<std::string(const std::string& http, const std::string& socks)>& requests) {
  return test_support::in_private_network(rebinding, [&] {
    Log log;
    std::string out;
    {
      RawServer http(http_proxy(log));
      RawServer socks(socks_proxy(log));
      out = requests("http://127.0.0.1:" + std::to_string(http.port()),
                     "socks5h://127.0.0.1:" + std::to_string(socks.port()));
    }
    std::vector<std::string> blocks;
    for (const std::string& line : log.lines) {
      if (blocks.empty() || !line.starts_with("  ")) blocks.emplace_back();
      blocks.back() += line + "\n";
    }
    std::sort(blocks.begin(), blocks.end());
    for (const std::string& block : blocks)
      out += block;
    return out;
  });
}

TEST(ClientBehindAProxy, TheAddressJudgedIsTheAddressTheProxyReaches) {
  const std::optional<std::string> seen =
      behind_proxies([](const std::string& http, const std::string& socks) {
        return fetch_through(http, "http://first.test/page") + "\n" +
               fetch_through(socks, "http://socks.test/page") + "\n" +
               fetch_through(http, "http://metadata.internal/latest") + "\n";
      });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen,
            "200 page\n"
            "200 page\n"
            "refused: refused address\n"
            "CONNECT 93.184.215.14:80 HTTP/1.1 -> 93.184.215.14\n"
            "  GET /page HTTP/1.1 for first.test\n"
            "SOCKS 93.184.215.15 -> 93.184.215.15\n"
            "  GET /page HTTP/1.1 for socks.test\n");
}

TEST(ClientBehindAProxy, EveryRedirectHopGoesToTheAddressJudgedForIt) {
  const std::optional<std::string> seen =
      behind_proxies([](const std::string& http, const std::string&) {
        return fetch_through(http, "http://first.test/hop") + "\n";
      });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen,
            "200 page\n"
            "CONNECT 93.184.215.14:80 HTTP/1.1 -> 93.184.215.14\n"
            "  GET /hop HTTP/1.1 for first.test\n"
            "CONNECT 93.184.215.16:80 HTTP/1.1 -> 93.184.215.16\n"
            "  GET /end HTTP/1.1 for next.test\n");
}

}  // namespace
