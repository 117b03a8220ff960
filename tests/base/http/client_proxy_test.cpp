// A client kept off local networks, behind the proxies people have, in a private network whose
// names rebind. The proxies here are the common kinds: one that opens tunnels only to port 443,
// one that lets only certain host names through, and a SOCKS one. They record what they are
// asked, look nothing up, answer ordinary requests themselves and tunnel every CONNECT they allow
// to a TLS server of the private network; nothing leaves it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"

#include "tests/support/http_test_server.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/raw_server.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/test_certificates.hpp"

namespace {

using test_support::RawServer;

// This machine's resolver, asked afresh in each private network:
//   www.test, xn--bcher-kva.test   a public address
//   rebind*.test                   public when first asked, then 10.0.0.7
//   inside*.test                   10.0.0.7 when first asked, then public
//   silent.test                    never answered
//   any other name                 none here (proxy-only.test is known to the proxies)
test_support::Answer names(const std::string& name, int type, int asked) {
  if (name == "silent.test") return std::vector<std::string>{test_support::kNoReply};
  const bool rebinds = name.starts_with("rebind");
  const bool inside = name.starts_with("inside");
  if (name != "www.test" && name != "xn--bcher-kva.test" && !rebinds && !inside) {
    return std::nullopt;
  }
  if (type != 1) return std::vector<std::string>{};
  const bool first = asked == 0;
  return std::vector<std::string>{rebinds == first || (!rebinds && !inside) ? "93.184.215.14"
                                                                            : "10.0.0.7"};
}

// What the proxies were asked, in order.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::string take() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& line : lines)
      out += (out.empty() ? "" : "; ") + line;
    lines.clear();
    return out;
  }
};

std::string host_header(const std::string& head) {
  const std::size_t at = head.find("\r\nHost: ");
  if (at == std::string::npos) return "(none)";
  return head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
}

// Answers an ordinary request itself: "/hop" redirects to `hop_to`.
void answer_page(int fd, const std::string& head, const std::string& hop_to) {
  const std::string line = head.substr(0, head.find("\r\n"));
  if (line.find("/hop ") != std::string::npos) {
    test_support::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + hop_to +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string body = "page for " + host_header(head);
  test_support::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body);
}

// Carries bytes both ways between `a` and `b` until one of them closes.
void relay(int a, int b) {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      test_support::send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

// Whether a proxy lets a request for `host` at `port` through; `tunnel`: asked by CONNECT.
using Policy = std::function<bool(const std::string& host, const std::string& port, bool tunnel)>;

// An HTTP proxy that refuses what `allows` does not allow with 403, tunnels each CONNECT it
// allows to the TLS server at `tls_port` and answers ordinary requests itself.
RawServer::Serve http_proxy(Log& log, Policy allows, int tls_port) {
  return [&log, allows, tls_port](int fd, const std::atomic<bool>&) {
    const std::string head = test_support::read_head(fd);
    const std::string line = head.substr(0, head.find("\r\n"));
    log.add(line);
    const bool tunnel = line.starts_with("CONNECT ");
    std::string target;
    if (tunnel) {
      target = line.substr(8, line.find(' ', 8) - 8);
    } else {
      const std::size_t at = line.find("://") + 3;
      target = line.substr(at, line.find('/', at) - at);
    }
    const std::size_t colon = target.rfind(':');
    const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : target.substr(colon + 1);
    if (!allows(host, port, tunnel)) {
      test_support::send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden");
      return;
    }
    if (!tunnel) {
      answer_page(fd, head, "http://inside-hop.test/end");
      return;
    }
    const files::UniqueFd upstream = test_support::connect_and_send(tls_port, "");
    test_support::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    relay(fd, upstream.get());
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

// A SOCKS5 proxy that takes addresses and names and answers the request it carries itself.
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
      for (int i = 0; i < 4; ++i)
        host += (i ? "." : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
    } else if (bytes[3] == 3) {
      if (!read_exactly(fd, bytes, 1) ||
          !read_exactly(fd, host, static_cast<unsigned char>(bytes[0]))) {
        return;
      }
    } else {
      return;
    }
    if (!read_exactly(fd, bytes, 2)) return;
    log.add("SOCKS " + host);
    test_support::send_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    answer_page(fd, test_support::read_head(fd), "http://inside-hop.test/end");
  };
}

void use_proxy(const std::string& proxy) {
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
    ::unsetenv(name);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
}

// GETs `url` as a client that follows redirects and trusts `ca_file`: "<status> <body>", or the
// kind of error (with a proxy's refusal as said).
std::string fetch(const std::string& url, const std::string& ca_file, bool public_only = true,
                  bool pin = false) {
  try {
    return aio::run([](std::string u, std::string ca, bool only,
                       bool pinned) -> aio::Awaitable<std::string> {
      http::Client client({.connect_timeout = std::chrono::seconds(20),
                           .follow_redirects = true,
                           .allow_plain_http = true,
                           .public_addresses_only = only,
                           .pin_proxied_targets = pinned,
                           .ca_file = ca});
      http::Request request{.url = u};
      http::Response r = co_await client.send(std::move(request));
      co_return std::to_string(r.status) + " " + r.body;
    }(url, ca_file, public_only, pin));
  } catch (const http::Error& e) {
    const std::string what = e.what();
    const std::size_t said = what.find("the proxy refused");
    return std::string(http::to_string(e.kind())) +
           (said == std::string::npos ? "" : ": " + what.substr(said));
  }
}

struct ProxyCase {
  const char* proxy;  // "443 only", "by name", "socks5", "socks5h"
  std::string url;
  std::string outcome;
  std::string asked;  // what the proxy was asked, "; " between requests
  bool strict = false;  // the proxy is asked for the judged address (pin_proxied_targets)
};

// How a case's line names its proxy.
std::string proxy_name(const ProxyCase& c) {
  return std::string(c.proxy) + (c.strict ? " (strict)" : "");
}

// Runs `cases` in one private network, behind the proxy each names: a line per case, "<url> via
// <proxy>: <outcome> | asked: <what the proxy was asked>".
std::optional<std::string> behind_proxies(const std::vector<ProxyCase>& cases) {
  vilmep::testing::TempDir dir;
  const test_support::TestCertificates certs =
      test_support::make_test_certificates(dir.path().string(), "www.test xn--bcher-kva.test");
  return test_support::in_private_network(names, [&] {
    Log log;
    test_support::HttpTestServer tls(
        std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str()),
        "https");
    tls.server().Get(".*", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content("tls page for " + r.get_header_value("Host"), "text/plain");
    });
    tls.start();
    const Policy port_443 = [](const std::string&, const std::string& port, bool tunnel) {
      return !tunnel || port == "443";
    };
    const Policy known_names = [](const std::string& host, const std::string&, bool) {
      return host == "www.test" || host == "xn--bcher-kva.test" || host == "proxy-only.test";
    };
    RawServer only_443(http_proxy(log, port_443, tls.port()));
    RawServer by_name(http_proxy(log, known_names, tls.port()));
    RawServer socks(socks_proxy(log));
    const auto address = [](const RawServer& s) { return "127.0.0.1:" + std::to_string(s.port()); };
    std::string out;
    for (const ProxyCase& c : cases) {
      const std::string proxy = std::string(c.proxy) == "443 only" ? "http://" + address(only_443)
                                : std::string(c.proxy) == "by name"
                                    ? "http://" + address(by_name)
                                    : std::string(c.proxy) + "://" + address(socks);
      use_proxy(proxy);
      const std::string outcome = fetch(c.url, certs.ca_cert, true, c.strict);
      out += c.url + " via " + proxy_name(c) + ": " + outcome + " | asked: " + log.take() + "\n";
    }
    return out;
  });
}

std::string expected(const std::vector<ProxyCase>& cases) {
  std::string out;
  for (const ProxyCase& c : cases)
    out += c.url + " via " + proxy_name(c) + ": " + c.outcome + " | asked: " + c.asked + "\n";
  return out;
}

TEST(ClientBehindAProxy, PagesOfEitherSchemeGoByNameAsBrowsersSendThem) {
  const std::vector<ProxyCase> cases = {
      {"443 only", "http://www.test/page", "200 page for www.test",
       "GET http://www.test/page HTTP/1.1"},
      {"443 only", "https://www.test/page", "200 tls page for www.test",
       "CONNECT www.test:443 HTTP/1.1"},
      {"by name", "http://www.test/page", "200 page for www.test",
       "GET http://www.test/page HTTP/1.1"},
      {"by name", "https://www.test/page", "200 tls page for www.test",
       "CONNECT www.test:443 HTTP/1.1"},
      // Only the proxy's network knows the name: the proxy decides.
      {"by name", "http://proxy-only.test/page", "200 page for proxy-only.test",
       "GET http://proxy-only.test/page HTTP/1.1"},
      {"socks5h", "http://www.test/page", "200 page for www.test", "SOCKS www.test"},
      // A domain name in any script, in its ASCII form.
      {"by name", "http://bücher.test/page", "200 page for xn--bcher-kva.test",
       "GET http://xn--bcher-kva.test/page HTTP/1.1"},
      {"443 only", "https://BÜCHER.test/page", "200 tls page for xn--bcher-kva.test",
       "CONNECT xn--bcher-kva.test:443 HTTP/1.1"},
      // A refusal is said with the proxy's status.
      {"443 only", "https://www.test:8443/page",
       "proxy refused: the proxy refused the request: 403 Forbidden",
       "CONNECT www.test:8443 HTTP/1.1"},
      {"by name", "http://unknown.test/page", "403 forbidden",
       "GET http://unknown.test/page HTTP/1.1"},
  };
  const std::optional<std::string> seen = behind_proxies(cases);
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen, expected(cases));
}

TEST(ClientBehindAProxy, NoAddressOfALocalNetworkIsAskedFor) {
  const std::vector<ProxyCase> cases = {
      // Private here: refused before any proxy is asked, though the proxy would find it public.
      {"by name", "http://inside.test/page", "refused address", ""},
      {"by name", "http://10.0.0.7/page", "refused address", ""},
      {"socks5h", "http://inside-socks.test/page", "refused address", ""},
      // A redirect to a name private here ends there.
      {"by name", "http://www.test/hop", "refused address", "GET http://www.test/hop HTTP/1.1"},
      // A proxy given addresses gets the one judged, never a second lookup's.
      {"socks5", "http://rebind.test/page", "200 page for rebind.test", "SOCKS 93.184.215.14"},
      {"socks5", "http://proxy-only.test/page", "unresolved name", ""},
  };
  const std::optional<std::string> seen = behind_proxies(cases);
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen, expected(cases));
}

// By default a proxy that takes names is asked by name, and its own lookup decides (a name that
// rebinds there reaches what it rebinds to); the strict setting asks every proxy for the address
// judged here, which a proxy that tunnels only to port 443 refuses for plain http.
TEST(ClientBehindAProxy, TheStrictSettingAsksForTheJudgedAddress) {
  const std::vector<ProxyCase> cases = {
      {"443 only", "https://www.test/page", "200 tls page for www.test",
       "CONNECT www.test:443 HTTP/1.1"},
      {"443 only", "https://www.test/page", "200 tls page for www.test",
       "CONNECT 93.184.215.14:443 HTTP/1.1", true},
      {"socks5h", "http://rebind.test/page", "200 page for rebind.test", "SOCKS rebind.test"},
      {"socks5h", "http://rebind-strict.test/page", "200 page for rebind-strict.test",
       "SOCKS 93.184.215.14", true},
      {"by name", "http://proxy-only.test/page", "200 page for proxy-only.test",
       "GET http://proxy-only.test/page HTTP/1.1"},
      {"by name", "http://proxy-only.test/page", "unresolved name", "", true},
      {"443 only", "http://www.test/page", "proxy refused: the proxy refused the request: 403 Forbidden",
       "CONNECT 93.184.215.14:80 HTTP/1.1", true},
  };
  const std::optional<std::string> seen = behind_proxies(cases);
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen, expected(cases));
}

TEST(ClientBehindAProxy, ACancelDoesNotWaitForTheNameLookup) {
  // This machine's resolver never answers, and would give up only after a minute: a cancelled
  // request ends at once, and so does its loop.
  std::atomic<bool> asked{false};
  const auto silent = [&asked](const std::string& name, int type, int n) {
    if (name == "silent.test") asked = true;
    return names(name, type, n);
  };
  const std::optional<std::string> seen = test_support::in_private_network(
      silent,
      [&] {
        RawServer proxy(test_support::answer_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
        use_proxy("http://127.0.0.1:" + std::to_string(proxy.port()));
        using Clock = std::chrono::steady_clock;
        Clock::time_point cancelled;
        aio::run(
            [](std::atomic<bool>& lookup_began, Clock::time_point& at) -> aio::Awaitable<void> {
              http::Client client({.connect_timeout = std::chrono::minutes(5),
                                   .allow_plain_http = true,
                                   .public_addresses_only = true});
              http::Request request{.url = "http://silent.test/page"};
              aio::Task<http::Response> sent = aio::spawn(client.send(std::move(request)), "send");
              while (!lookup_began)
                co_await aio::sleep(std::chrono::milliseconds(10));
              at = Clock::now();
              sent.cancel();
              try {
                co_await sent;
              } catch (const aio::Cancelled&) {
              }
            }(asked, cancelled));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled);
        return std::to_string(took.count());
      },
      std::chrono::seconds(60));
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  const long took_ms = std::atol(seen->c_str());
  ASSERT_TRUE(took_ms > 0 || *seen == "0") << *seen;
  RecordProperty("cancel_ms", static_cast<int>(took_ms));
  EXPECT_LT(took_ms, 30'000) << "the cancel waited for the lookup";
}

TEST(ClientNames, AHostNameInAnyScriptGoesOutInItsAsciiForm) {
  // Directly, in a private network whose resolver knows the ASCII form only.
  const auto local = [](const std::string& name, int type, int) -> test_support::Answer {
    if (name != "xn--bcher-kva.test") return std::nullopt;
    return type == 1 ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  const std::optional<std::string> seen = test_support::in_private_network(local, [] {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy"})
      ::unsetenv(name);
    RawServer page(
        [](int fd, const std::atomic<bool>&) { answer_page(fd, test_support::read_head(fd), ""); });
    const std::string port = std::to_string(page.port());
    std::string out;
    for (const std::string host :
         {"bücher.test", "BÜCHER.test", "xn--bcher-kva.test", "nowhere.test", "bad\u0378.test"}) {
      std::string got = fetch("http://" + host + ":" + port + "/page", "", false);
      if (got.ends_with(":" + port)) got.resize(got.size() - port.size() - 1);
      out += host + ": " + got + "\n";
    }
    return out;
  });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  const std::string page = "200 page for xn--bcher-kva.test";
  EXPECT_EQ(*seen, "bücher.test: " + page + "\nBÜCHER.test: " + page + "\nxn--bcher-kva.test: " +
                       page + "\nnowhere.test: unresolved name\nbad\u0378.test: invalid request\n");
}

}  // namespace
