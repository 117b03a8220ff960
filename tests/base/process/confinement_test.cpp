#include "base/process/confinement.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/loopback_relay.hpp"
#include "base/process/process.hpp"

#include "tests/support/host_address.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::run_unprivileged;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// A confinement that reads the system's programs and writes `work`.
process::Confinement minimal_confinement(const fs::path& work) {
  return {.work_folder = work.string(), .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"}};
}

// Runs `command` with /bin/sh in `work`, confined as `confinement` says or not at all.
process::Result run_in(const fs::path& work, const std::string& command,
                       const std::optional<process::Confinement>& confinement) {
  return process::run(
      {.argv = {"/bin/sh", "-c", command}, .cwd = work.string(), .confinement = confinement},
      {.timeout = std::chrono::seconds(60)});
}

constexpr const char* kSystem[] = {"/usr", "/bin", "/lib", "/lib64", "/etc"};

// A socket listening on `address` of this host (IPv4 or IPv6), and its port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(const std::string& address = "127.0.0.1", bool v6_only = false) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (address.find(':') != std::string::npos) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      size = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
      size = sizeof *in;
    }
    fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only = v6_only ? 1 : 0;
    if (storage.ss_family == AF_INET6)
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* any = reinterpret_cast<sockaddr*>(&storage);
    if (fd < 0 || ::bind(fd, any, size) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, any, &size) != 0)
      return;
    port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(any)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(any)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Answers one connection: what it sent, up to its end, back with "got " before it.
  std::thread echo_once() const {
    return std::thread([fd = fd] {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got = "got ";
      char buf[256];
      ssize_t n = 0;
      while ((n = ::read(c, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
      [[maybe_unused]] ssize_t w = ::write(c, got.data(), got.size());
      ::close(c);
    });
  }
};

process::Confinement confinement_in(const fs::path& work, process::Network network) {
  process::Confinement c{.network = network, .work_folder = work.string()};
  c.read_folders.assign(std::begin(kSystem), std::end(kSystem));
  return c;
}

// A Python line that connects to `address`:`port`, sends "hello", ends its side and prints the
// answer.
std::string talk(const std::string& address, int port) {
  return "import socket; s = socket.create_connection(('" + address + "', " + std::to_string(port) +
         "), 5); s.sendall(b'hello'); s.shutdown(socket.SHUT_WR); "
         "print(s.recv(100).decode())";
}

process::Result run_python(const fs::path& work, process::Network network,
                           const std::string& code) {
  return process::run({.argv = {"/usr/bin/python3", "-c", code},
                       .cwd = work.string(),
                       .confinement = confinement_in(work, network)},
                      {.timeout = std::chrono::seconds(60)});
}

TEST(ConfinementNetwork, TheHostsNetworkIsReachedOnlyWhenShared) {
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  const TempDir work;
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + " && echo connected";
  for (const process::Network network : {process::Network::kNone, process::Network::kHost}) {
    const process::Result result =
        process::run({.argv = {"/bin/bash", "-c", connect},
                      .cwd = work.path().string(),
                      .confinement = confinement_in(work.path(), network)},
                     {.timeout = std::chrono::seconds(30)});
    const bool shared = network == process::Network::kHost;
    EXPECT_EQ(result.returncode == 0, shared) << "shared: " << shared << ": " << result.err;
    EXPECT_EQ(result.out == "connected\n", shared) << result.out;
    // Refused by the network, not by a confinement that failed to start.
    EXPECT_EQ(result.err.find("bwrap"), std::string::npos) << result.err;
  }
}

// A UNIX socket listening at `path` (connections wait in its backlog, never accepted).
struct PathListener {
  int fd = -1;
  explicit PathListener(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    std::copy(name.begin(), name.end(), address.sun_path);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~PathListener() {
    if (fd >= 0) ::close(fd);
  }
};

// Services of this machine listening on sockets in a folder the child reads and in its work
// folder are out of its reach whatever its network; a socket it makes itself in its own /tmp is
// reached.
TEST(ConfinementNetwork, UnixSocketsOfShownFoldersAreOutOfReachUnderEveryNetwork) {
  const TempDir work;
  const TempDir shown;
  fs::create_directories(shown.path() / "svc");
  const PathListener service(shown.path() / "svc" / "daemon.sock");
  const PathListener in_project(work.path() / "db.sock");
  ASSERT_GE(service.fd, 0);
  ASSERT_GE(in_project.fd, 0);
  const std::string probe =
      "import socket, sys\n"
      "def reach(path):\n"
      "    s = socket.socket(socket.AF_UNIX)\n"
      "    try:\n"
      "        s.connect(path)\n"
      "        return 'reached'\n"
      "    except OSError:\n"
      "        return 'unreached'\n"
      "own = socket.socket(socket.AF_UNIX)\n"
      "own.bind('/tmp/own.sock')\n"
      "own.listen(1)\n"
      "for path in sys.argv[1:] + ['/tmp/own.sock']:\n"
      "    print(reach(path))\n";
  for (const process::Network network : {process::Network::kNone, process::Network::kLoopback,
                                         process::Network::kOutside, process::Network::kHost}) {
    process::Confinement c = confinement_in(work.path(), network);
    c.read_folders.push_back(shown.path().string());
    c.private_folders = {"/tmp"};
    const process::Result r = process::run(
        {.argv = {"/usr/bin/python3", "-c", probe, (shown.path() / "svc" / "daemon.sock").string(),
                  (work.path() / "db.sock").string()},
         .cwd = work.path().string(),
         .confinement = c},
        {.timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.out, "unreached\nunreached\nreached\n")
        << "network " << static_cast<int>(network) << ": " << r.err;
  }
}

// The kernel's doors besides the file system and the network, each tried confined and not: only
// the unconfined attempt gets through.
TEST(ConfinementKernel, TheKernelsOtherDoorsStayShut) {
  const TempDir work;
  // A session keyring of this process's own, holding a secret: a child inherits it.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "vilmep-test"), 0);
  const std::string secret = "KEYRING-SECRET-7";
  ASSERT_GE(::syscall(SYS_add_key, "user", "vilmep-test-key", secret.data(), secret.size(),
                      KEY_SPEC_SESSION_KEYRING),
            0);
  const std::string python =
      "/usr/bin/python3 -c 'import ctypes; libc = ctypes.CDLL(None); "
      "libc.syscall.restype = ctypes.c_long; ";
  const struct {
    const char* what;
    std::string command;
    std::string says;  // what the command prints when it got through
    bool root_only;
  } attempts[] = {
      {"read the session keyring",
       python + "k = libc.syscall(" + std::to_string(SYS_request_key) +
           ", b\"user\", b\"vilmep-test-key\", None, 0); b = ctypes.create_string_buffer(64); "
           "n = libc.syscall(" +
           std::to_string(SYS_keyctl) + ", " + std::to_string(KEYCTL_READ) +
           ", ctypes.c_long(k), b, 64); "
           "print(b.raw[:n].decode() if k > 0 and n > 0 else \"refused\")'",
       secret, false},
      {"make a user namespace", "/usr/bin/unshare -U true && echo made", "made", false},
      {"read executable memory as other", python + "print(libc.personality(0x0400000) >= 0)'",
       "True", false},
      {"change a host kernel setting", "exec 3>>/proc/sys/kernel/core_pattern && echo opened",
       "opened", true},
  };
  for (const auto& a : attempts) {
    if (a.root_only && ::geteuid() != 0) continue;
    for (const bool confined : {true, false}) {
      const process::Result r =
          run_in(work.path(), a.command,
                 confined ? std::optional(minimal_confinement(work.path())) : std::nullopt);
      EXPECT_EQ(r.out.find(a.says) != std::string::npos, !confined)
          << a.what << (confined ? " (confined): " : " (unconfined): ") << r.out << r.err;
    }
  }
}

// What root's confined child may do in `work` (another user's folder): 0 when it writes what
// that user owns as root does plainly, sees every id root's user namespace holds as itself, and
// gains no other right; else the first step that went otherwise.
int root_writes_what_others_own(const fs::path& work) {
  const std::string writes[] = {"echo more >> theirs.txt", "echo new > sub/new.txt",
                                "chmod 600 sub/other.txt", "chown 1001:1001 sub/other.txt",
                                "rm theirs.txt"};
  for (const std::string& command : writes) {
    if (run_in(work, command, minimal_confinement(work)).returncode != 0) return 1;
  }
  struct stat other {};
  if (::stat((work / "sub/other.txt").c_str(), &other) != 0 || (other.st_mode & 07777) != 0600 ||
      other.st_uid != 1001 || read_file(work / "sub/new.txt") != "new\n" ||
      fs::exists(work / "theirs.txt"))
    return 2;
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;)
      out.push_back(word);
    return out;
  };
  const process::Result map = run_in(work, "cat /proc/self/uid_map", minimal_confinement(work));
  if (words(map.out) != words(read_file("/proc/self/uid_map"))) return 3;
  for (const char* refused : {"mount -t tmpfs none sub", "/usr/bin/unshare -U true"}) {
    if (run_in(work, refused, minimal_confinement(work)).returncode == 0) return 4;
  }
  return 0;
}

// Runs `body` as root of a user namespace of its own that holds the ids 0-65535 (a container's),
// in a child process; answers its exit status (96: it died, 98: no such namespace).
int in_containers_namespace(const std::function<int()>& body) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return 98;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    char byte = 0;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || ::write(ready[1], "u", 1) != 1 ||
        ::read(go[0], &byte, 1) != 1)
      ::_exit(98);
    ::_exit(body());
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  int mapped = 0;
  if (pid > 0 && ::read(ready[0], &byte, 1) == 1) {
    for (const char* map : {"uid_map", "gid_map"}) {
      const std::string path = "/proc/" + std::to_string(pid) + "/" + map;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0 && ::write(fd, "0 0 65536\n", 10) == 10) ++mapped;
      if (fd >= 0) ::close(fd);
    }
  }
  // Without its maps, the child ends at the end of the pipe.
  if (mapped == 2) {
    [[maybe_unused]] const ssize_t n = ::write(go[1], "g", 1);
  }
  ::close(ready[0]);
  ::close(go[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 98;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 96;
}

// Root's confined child writes what other users own as root does plainly, on the host (every id
// mapped) and as root of a container's user namespace (every id it holds), and gains no other
// right.
TEST(ConfinementKernel, RootWritesWhatOtherUsersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's own";
  for (const bool container : {false, true}) {
    const TempDir work;
    write_file(work / "theirs.txt", "theirs\n");
    write_file(work / "sub/other.txt", "other\n");
    ASSERT_EQ(
        run_in(work.path(), "chown -R 1000:1000 . && chmod 755 . sub", std::nullopt).returncode, 0);
    const auto body = [&] { return root_writes_what_others_own(work.path()); };
    EXPECT_EQ(container ? in_containers_namespace(body) : body(), 0)
        << (container ? "in a container's namespace: " : "on the host: ")
        << "1: a write failed, 2: it did not land, 3: another map, 4: a mount or a namespace was "
           "made (96: died, 98: no namespace)";
  }
}

// The private folders hold at most their size; the same write into an unbounded one succeeds.
TEST(ConfinementKernel, APrivateFolderHoldsItsSize) {
  const TempDir work;
  process::Confinement c = minimal_confinement(work.path());
  c.private_folders = {"/tmp"};
  const std::string write = "head -c 3000000 /dev/zero > /tmp/big && echo written";
  for (const std::uint64_t size : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    c.private_folder_bytes = size;
    const process::Result r = run_in(work.path(), write, c);
    EXPECT_EQ(r.out == "written\n", size == 0) << size << ": " << r.err;
  }
}

// A command that starts more processes than its bound is refused them (a user who is not root:
// the kernel's bound, counted for the confinement alone) or stopped (root, whom the kernel
// exempts); unbounded it runs.
TEST(ConfinementKernel, TheProcessBoundHolds) {
  const TempDir work;
  ::chmod(work.path().c_str(), 0777);
  const std::string start_sixty =
      "pids=; for i in $(seq 60); do sleep 600 & pids=\"$pids $!\"; done";
  const std::string ends = start_sixty + "; kill $pids; echo all-ran";
  run_unprivileged(
      [&] {
        process::Confinement c = minimal_confinement(work.path());
        c.max_processes = 30;
        if (run_in(work.path(), ends, c).out == "all-ran\n") return 1;
        c.max_processes = 0;
        if (run_in(work.path(), ends, c).out != "all-ran\n") return 2;
        const rlimit own{.rlim_cur = 1000, .rlim_max = 1000};
        c.max_processes = 4096;
        if (::setrlimit(RLIMIT_NPROC, &own) != 0 ||
            run_in(work.path(), "echo ran", c).out != "ran\n")
          return 3;
        return 0;
      },
      "1: all ran under the bound; 2: unbounded, not all ran; 3: a bound above the user's own "
      "stopped the command");
  if (::geteuid() == 0) {
    // Held until stopped: counted, however slowly the machine goes.
    process::Confinement c = minimal_confinement(work.path());
    c.max_processes = 30;
    const process::Result r = run_in(work.path(), start_sixty + "; wait", c);
    EXPECT_TRUE(r.over_process_bound) << r.out << r.err;
    EXPECT_FALSE(r.timed_out);
  }
}

// A replaced file shows its new content, read-only; the file itself is untouched. So too beside
// the descriptors of the loopback's relay.
TEST(ConfinementKernel, AReplacedFileShowsItsNewContentOnly) {
  const TempDir work;
  write_file(work / "settings", "token=SECRET\n");
  write_file(work / "other", "password=SECRET\n");
  for (const process::Network network : {process::Network::kNone, process::Network::kLoopback}) {
    process::Confinement c = minimal_confinement(work.path());
    c.network = network;
    c.replaced_files = {{(work / "settings").string(), "token=\n"},
                        {(work / "absent").string(), "never shown\n"},
                        {(work / "other").string(), "password=\n"}};
    const process::Result r =
        run_in(work.path(), "cat settings other; echo x >> settings || echo refused; ls", c);
    EXPECT_EQ(r.out, "token=\npassword=\nrefused\nother\nsettings\n")
        << static_cast<int>(network) << ": " << r.err;
  }
  EXPECT_EQ(read_file(work / "settings"), "token=SECRET\n");
}

// With the host's loopback relayed, what listens there answers, both ways and to the end; the
// host's other addresses stay out of reach, as everything does without the relay.
TEST(ConfinementNetwork, TheHostsLoopbackIsRelayedAndNothingElse) {
  const TempDir work;
  for (const std::string address : {"127.0.0.1", "::1"}) {
    const Listener listener(address);
    if (listener.port == 0) continue;  // no IPv6 here
    std::thread server = listener.echo_once();
    process::Result r =
        run_python(work.path(), process::Network::kLoopback, talk(address, listener.port));
    server.join();
    EXPECT_EQ(r.out, "got hello\n") << address << ": " << r.err;
    EXPECT_EQ(r.returncode, 0) << address << ": " << r.err;
    r = run_python(work.path(), process::Network::kNone, talk(address, listener.port));
    EXPECT_NE(r.returncode, 0) << address << ": " << r.out;
    EXPECT_EQ(r.err.find("bwrap"), std::string::npos) << r.err;
  }
  const std::optional<std::string> address = test_support::outside_address();
  if (!address) GTEST_SKIP() << "this host has no address but loopback";
  const Listener outside(*address);
  ASSERT_NE(outside.port, 0);
  const process::Result r =
      run_python(work.path(), process::Network::kLoopback, talk(*address, outside.port));
  EXPECT_NE(r.returncode, 0) << r.out;
  EXPECT_EQ(r.err.find("bwrap"), std::string::npos) << r.err;
}

// A child bound to end with its caller (started under a guardian process) gets the relay too.
TEST(ConfinementNetwork, AChildThatEndsWithItsCallerHasTheLoopbackRelayed) {
  const TempDir work;
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  std::thread server = listener.echo_once();
  const process::Result r =
      process::run({.argv = {"/usr/bin/python3", "-c", talk("127.0.0.1", listener.port)},
                    .cwd = work.path().string(),
                    .lifetime = process::Lifetime::kEndWithCaller,
                    .confinement = confinement_in(work.path(), process::Network::kLoopback)},
                   {.timeout = std::chrono::seconds(60)});
  server.join();
  EXPECT_EQ(r.out, "got hello\n") << r.err;
  EXPECT_EQ(r.returncode, 0) << r.err;
}

// The ports relayed are those that listen where a loopback connection reaches them.
TEST(ConfinementNetwork, TheHostsLoopbackPortsAreThoseListeningThere) {
  const Listener v4("127.0.0.1");
  const Listener v6("::1");
  const Listener both("::");
  const Listener v6_only("::", /*v6_only=*/true);
  ASSERT_NE(v4.port, 0);
  const std::vector<process::LoopbackPort> ports = process::host_loopback_ports();
  const auto has = [&ports](bool ipv6, int port) {
    return std::find(ports.begin(), ports.end(),
                     process::LoopbackPort{ipv6, static_cast<std::uint16_t>(port)}) != ports.end();
  };
  EXPECT_TRUE(has(false, v4.port));
  EXPECT_FALSE(has(true, v4.port));
  if (v6.port != 0) {
    EXPECT_TRUE(has(true, v6.port));
    EXPECT_FALSE(has(false, v6.port));
    EXPECT_TRUE(has(true, both.port) && has(false, both.port));
    EXPECT_TRUE(has(true, v6_only.port));
    EXPECT_FALSE(has(false, v6_only.port));
  }
  if (const std::optional<std::string> address = test_support::outside_address()) {
    const Listener outside(*address);
    ASSERT_NE(outside.port, 0);
    const std::vector<process::LoopbackPort> now = process::host_loopback_ports();
    EXPECT_EQ(std::count_if(
                  now.begin(), now.end(),
                  [&outside](const process::LoopbackPort& p) { return p.port == outside.port; }),
              0);
  }
}

// A user without privileges relays too: the namespace is entered through the user namespace that
// owns it.
TEST(ConfinementNetwork, TheLoopbackIsRelayedWithoutPrivileges) {
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  const TempDir work;
  fs::permissions(work.path(), fs::perms::all);
  std::thread server = listener.echo_once();
  vilmep::testing::run_unprivileged(
      [&] {
        const process::Result r =
            run_python(work.path(), process::Network::kLoopback, talk("127.0.0.1", listener.port));
        if (r.out != "got hello\n") {
          std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
          return 1;
        }
        return 0;
      },
      "1: not relayed");
  server.join();
}

// A bound folder shows its source at another path, read and written; the environment is set
// inside.
TEST(ConfinementPaths, ABoundFolderAndTheEnvironmentAreSeenInside) {
  const TempDir work;
  const TempDir source;
  process::Confinement c = confinement_in(work.path(), process::Network::kNone);
  c.bound_folders = {{source.path().string(), "/home/someone"}};
  c.env = {{"TMPDIR", "/tmp"}, {"HOME", "/home/someone"}};
  c.private_folders = {"/tmp"};
  const process::Result r =
      process::run({.argv = {"/bin/sh", "-c", "echo \"$TMPDIR $HOME\" && echo kept > ~/file"},
                    .cwd = work.path().string(),
                    .env_set = {{"TMPDIR", "/nowhere"}},
                    .confinement = c},
                   {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.returncode, 0) << r.err;
  EXPECT_EQ(r.out, "/tmp /home/someone\n");
  EXPECT_TRUE(fs::exists(source / "file"));
}

}  // namespace
