// The outside network of a confined child ("network": "all"): a relay on the child's own loopback
// that reaches every address but this machine's own. Run in a private network whose resolver and
// addresses the test makes: a second network namespace behind a virtual link stands for the
// outside (and for a cloud's metadata services there), and a service on 127.0.0.1, one on an
// abstract UNIX socket and one on an address of a local route stand for this machine's own.
#include "base/process/outside_relay.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/process/confinement.hpp"
#include "base/process/process.hpp"

#include "tests/support/private_network.hpp"
#include "tests/support/temp_files.hpp"

namespace {

using vilmep::testing::TempDir;

// A server that answers every connection with an HTTP reply whose body is `text`, until it goes.
class TextServer {
 public:
  TextServer(const sockaddr* address, socklen_t size, std::string text) : text_(std::move(text)) {
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, address, size) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TextServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      [[maybe_unused]] const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text_.size()) +
          "\r\nConnection: close\r\n\r\n" + text_;
      [[maybe_unused]] const ssize_t w = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string text_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

sockaddr_in v4(const char* address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

sockaddr_in6 v6_any(int port) {
  sockaddr_in6 in{};
  in.sin6_family = AF_INET6;
  in.sin6_port = htons(static_cast<std::uint16_t>(port));
  in.sin6_addr = in6addr_any;
  return in;
}

// Runs `make` with the calling thread in the network namespace at `path`; the sockets it makes
// stay there.
template <typename Make>
auto in_namespace(const char* path, Make make) {
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = ::open(path, O_RDONLY | O_CLOEXEC);
  const bool entered = own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0;
  auto made = make();
  if (entered) ::setns(own, CLONE_NEWNET);
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  return made;
}

// An address of this machine that policy rules send out, but for TCP to kRuledPort
// (make_outside).
constexpr const char* kRuledAddress = "203.0.113.7";
constexpr int kRuledPort = 8443;

// The clouds' IPv6 metadata addresses that the outside namespace holds, as a cloud's machine
// would.
const char* const kMetadataV6[] = {"fd00:ec2::254",     "fd20:ce::254", "fd00:c1::a9fe:a9fe",
                                   "fd00:a9fe:a9fe::1", "fd00:42::42",  "fd00:100::100:200"};

// A second network namespace behind a virtual link stands for the outside: it holds 198.51.100.5
// and, as a cloud's machine would, the metadata addresses 100.100.100.200 and kMetadataV6. A local
// route makes 10.66.0.0/24 this machine's own, though no interface holds it; and kRuledAddress,
// an address of this machine's loopback, is routed out by a policy rule for everything but TCP to
// kRuledPort (the table of local addresses comes after that rule), so that only a connection asked
// about with its protocol and port is told to stay here. Answers the path of the outside namespace
// (kept open by this process), or "" when it cannot be made.
std::string make_outside() {
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0 || ::unshare(CLONE_NEWNET) != 0) return "";
  const int outside = ::open("/proc/thread-self/ns/net", O_RDONLY);
  const bool back = ::setns(own, CLONE_NEWNET) == 0;
  ::close(own);
  if (outside < 0 || !back) return "";
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(outside);
  const std::string here = std::to_string(::getpid());
  const std::string there = "nsenter --net=" + path + " ";
  std::string script =
      there + "ip link set lo up && " + there + "ip link add vin type veth peer name vout netns " +
      here + " && " + there + "ip addr add 198.51.100.5/24 dev vin && " + there +
      "ip addr add 100.100.100.200/32 dev vin && " + there +
      "ip -6 addr add fd00:99::5/64 dev vin nodad && " + there + "ip link set vin up && " + there +
      "ip -6 route add default via fd00:99::1 && " +
      "ip addr add 198.51.100.1/24 dev vout && ip -6 addr add fd00:99::1/64 dev vout nodad && "
      "ip link set vout up && ip route add 100.100.100.200/32 via 198.51.100.5 && "
      "ip route add local 10.66.0.0/24 dev lo && ip addr add " +
      std::string(kRuledAddress) + "/32 dev lo && ip route add " + kRuledAddress +
      "/32 via 198.51.100.5 table 200 && " + "ip rule add pref 5 ipproto tcp sport " +
      std::to_string(kRuledPort) + " lookup local && ip rule add pref 10 not ipproto tcp dport " +
      std::to_string(kRuledPort) +
      " lookup 200 && ip rule add pref 100 lookup local && ip rule del pref 0";
  for (const char* address : kMetadataV6) {
    script += " && " + there + "ip -6 addr add " + address + "/128 dev vin nodad";
    script += std::string(" && ip -6 route add ") + address + "/128 via fd00:99::5";
  }
  script += " 2>&1";
  return std::system(script.c_str()) == 0 ? path : "";
}

constexpr int kOutsidePort = 8080;
constexpr int kServicePort = 5432;
constexpr const char* kAbstractName = "vilmep-relay-test";

// What a confined Python sees: a page through the proxy its variables name (none: directly), a
// service of this machine by the relay and directly, and the abstract socket.
const std::string kProbe = R"(
import os, socket, sys, urllib.parse, urllib.request, urllib.error
proxy = os.environ.get('http_proxy')
for name in ('no_proxy', 'NO_PROXY'):
    os.environ.pop(name, None)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({'http': proxy} if proxy else {}))
def get(url):
    try:
        return opener.open(url, timeout=20).read().decode()
    except urllib.error.HTTPError as e:
        return str(e.code)
    except Exception:
        return 'unreached'
def tunnel(target):
    if not proxy:
        return get('http://' + target + '/')
    relay = urllib.parse.urlsplit(proxy)
    s = socket.create_connection((relay.hostname, relay.port), 20)
    s.sendall(('CONNECT ' + target + ' HTTP/1.1\r\nHost: ' + target + '\r\n\r\n').encode())
    head = b''
    while b'\r\n\r\n' not in head:
        head += s.recv(4096) or b'\r\n\r\n'
    status = head.split(b' ')[1].decode()
    if status != '200':
        return status
    s.sendall(b'GET / HTTP/1.1\r\nHost: x\r\n\r\n')
    reply = b''
    while chunk := s.recv(4096):
        reply += chunk
    return reply.decode().rsplit('\r\n', 1)[-1]
def talk(family, address):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(20)
    try:
        s.connect(address)
        s.sendall(b'GET / HTTP/1.1\r\n\r\n')
        return 'reached' if b'SECRET' in s.recv(4096) else 'answered'
    except Exception:
        return 'unreached'
print('outside', get('http://outside.test:8080/'))
print('metadata in the shared range', get('http://100.100.100.200:8080/'))
print('metadata IPv4-mapped', get('http://[::ffff:100.100.100.200]:8080/'))
for address in sys.argv[1:]:
    print('metadata', address, tunnel('[' + address + ']:8080'))
print('service of a local route', get('http://10.66.0.5:5432/'))
print('service of a rule by port', get('http://203.0.113.7:8443/'))
print('service by the relay', get('http://127.0.0.1:5432/'))
print('service by a name', get('http://inside.test:5432/'))
print('service directly', talk(socket.AF_INET, ('127.0.0.1', 5432)))
print('abstract socket', talk(socket.AF_UNIX, '\0vilmep-relay-test'))
)";

std::string probe(process::Network network) {
  const TempDir work;
  process::Confinement c{.network = network, .work_folder = work.path().string()};
  c.read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"};
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kProbe};
  argv.insert(argv.end(), std::begin(kMetadataV6), std::end(kMetadataV6));
  const process::Result r =
      process::run({.argv = argv, .cwd = work.path().string(), .confinement = c},
                   {.timeout = std::chrono::seconds(120)});
  return r.out + (r.returncode == 0 ? "" : "failed: " + r.err);
}

TEST(OutsideRelay, AllReachesTheOutsideButNoServiceOfThisMachine) {
  const auto names = [](const std::string& name, int type, int) -> test_support::Answer {
    if (type != 1) return std::vector<std::string>{};
    if (name == "outside.test") return std::vector<std::string>{"198.51.100.5"};
    if (name == "inside.test") return std::vector<std::string>{"127.0.0.1"};
    return std::nullopt;
  };
  const std::optional<std::string> seen = test_support::in_private_network(names, [] {
    const std::string outside_namespace = make_outside();
    if (outside_namespace.empty()) return std::string("failed: ip");
    const sockaddr_in6 outside = v6_any(kOutsidePort);
    const sockaddr_in service = v4("127.0.0.1", kServicePort);
    const sockaddr_in routed = v4("10.66.0.5", kServicePort);
    const sockaddr_in ruled = v4("0.0.0.0", kRuledPort);
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const std::string name = kAbstractName;
    std::copy(name.begin(), name.end(), abstract.sun_path + 1);
    const auto a = in_namespace(outside_namespace.c_str(), [&] {
      return std::make_unique<TextServer>(reinterpret_cast<const sockaddr*>(&outside),
                                          sizeof outside, "outside page");
    });
    const TextServer b(reinterpret_cast<const sockaddr*>(&service), sizeof service, "SECRET");
    const TextServer r(reinterpret_cast<const sockaddr*>(&routed), sizeof routed, "SECRET");
    const TextServer p(reinterpret_cast<const sockaddr*>(&ruled), sizeof ruled, "SECRET");
    const TextServer u(reinterpret_cast<const sockaddr*>(&abstract),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()),
                       "SECRET");
    if (!a->ok() || !b.ok() || !r.ok() || !p.ok() || !u.ok()) return std::string("failed: servers");
    return "all:\n" + probe(process::Network::kOutside) + "host:\n" +
           probe(process::Network::kHost);
  });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen,
            "all:\n"
            "outside outside page\n"
            "metadata in the shared range 403\n"
            "metadata IPv4-mapped 403\n"
            "metadata fd00:ec2::254 403\n"
            "metadata fd20:ce::254 403\n"
            "metadata fd00:c1::a9fe:a9fe 403\n"
            "metadata fd00:a9fe:a9fe::1 403\n"
            "metadata fd00:42::42 403\n"
            "metadata fd00:100::100:200 403\n"
            "service of a local route 403\n"
            "service of a rule by port 403\n"
            "service by the relay 403\n"
            "service by a name 403\n"
            "service directly unreached\n"
            "abstract socket unreached\n"
            // The control: the host's network shared reaches all of it.
            "host:\n"
            "outside outside page\n"
            "metadata in the shared range outside page\n"
            "metadata IPv4-mapped outside page\n"
            "metadata fd00:ec2::254 outside page\n"
            "metadata fd20:ce::254 outside page\n"
            "metadata fd00:c1::a9fe:a9fe outside page\n"
            "metadata fd00:a9fe:a9fe::1 outside page\n"
            "metadata fd00:42::42 outside page\n"
            "metadata fd00:100::100:200 outside page\n"
            "service of a local route SECRET\n"
            "service of a rule by port SECRET\n"
            "service by the relay SECRET\n"
            "service by a name SECRET\n"
            "service directly reached\n"
            "abstract socket reached\n");
}

TEST(OutsideRelay, OnlyAddressesBeyondThisMachineAreOutside) {
  const struct {
    const char* address;
    bool outside;
  } cases[] = {
      {"93.184.215.14", true},
      {"10.0.0.7", true},
      {"2606:2800:220:1::1", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"0.0.0.0", false},
      {"169.254.169.254", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:93.184.215.14", true},
      {"64:ff9b::7f00:1", false},
      {"2002:7f00:1::", false},
      // The clouds' metadata services and link-local addresses, in every form that carries them.
      {"100.100.100.200", false},
      {"192.0.0.192", false},
      {"168.63.129.16", false},
      {"169.254.170.2", false},
      {"fd00:ec2::254", false},
      {"fd00:ec2::23", false},
      {"fd20:ce::254", false},
      {"fd00:c1::a9fe:a9fe", false},
      {"fd00:c1::169.254.169.254", false},
      {"fd00:a9fe:a9fe::1", false},
      {"fd00:42::42", false},
      {"fd00:100::100:200", false},
      {"fd20:ce::253", true},
      {"::ffff:169.254.169.254", false},
      {"::169.254.169.254", false},
      {"::ffff:0:169.254.169.254", false},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b:1::a9fe:a9fe", false},
      {"2002:a9fe:a9fe::", false},
      {"::ffff:100.100.100.200", false},
      {"fe80::a9fe:a9fe", false},
      {"fe90::1", false},
      // The rest of the shared range and unique local addresses are networks beyond this machine.
      {"100.64.0.1", true},
      {"fd12:3456::1", true},
  };
  for (const auto& c : cases) {
    sockaddr_storage s{};
    socklen_t size = 0;
    if (std::string(c.address).find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
      in6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.address;
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &in->sin_addr), 1) << c.address;
      size = sizeof *in;
    }
    EXPECT_EQ(process::is_outside_address(reinterpret_cast<const sockaddr&>(s), size), c.outside)
        << c.address;
  }
}

}  // namespace
