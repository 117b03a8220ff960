#include "base/process/confinement.hpp"

#include <functional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/process/process.hpp"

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

// A socket listening on the host's loopback, and its port.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd, 4) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size))
      return;
    port = ntohs(address.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ConfinementNetwork, TheHostsNetworkIsReachedOnlyWhenShared) {
  const Listener listener;
  ASSERT_NE(listener.port, 0);
  const TempDir work;
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + " && echo connected";
  for (const process::Network network : {process::Network::kNone, process::Network::kHost}) {
    process::Confinement confinement{.network = network,
                                     .work_folder = work.path().string(),
                                     .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"}};
    const process::Result result = process::run({.argv = {"/bin/bash", "-c", connect},
                                                 .cwd = work.path().string(),
                                                 .confinement = confinement},
                                                {.timeout = std::chrono::seconds(30)});
    const bool shared = network == process::Network::kHost;
    EXPECT_EQ(result.returncode == 0, shared) << "shared: " << shared << ": " << result.err;
    EXPECT_EQ(result.out == "connected\n", shared) << result.out;
    // Refused by the network, not by a confinement that failed to start.
    EXPECT_EQ(result.err.find("bwrap"), std::string::npos) << result.err;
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
// the kernel's bound, counted for the confinement alone) or stopped (root); unbounded it runs.
TEST(ConfinementKernel, TheProcessBoundHolds) {
  const TempDir work;
  ::chmod(work.path().c_str(), 0777);
  const std::string many = "for i in $(seq 60); do sleep 3 & done; wait && echo all-ran";
  run_unprivileged(
      [&] {
        process::Confinement c = minimal_confinement(work.path());
        c.max_processes = 30;
        const process::Result bounded = run_in(work.path(), many, c);
        if (bounded.out == "all-ran\n") return 1;
        if (::geteuid() == 0 && !bounded.over_process_bound) return 2;
        c.max_processes = 0;
        if (run_in(work.path(), many, c).out != "all-ran\n") return 3;
        return 0;
      },
      "1: all ran under the bound; 2: root's command was not stopped; 3: unbounded, not all ran");
  if (::geteuid() == 0) {
    // Root, whom the kernel exempts: the command is stopped once it holds more.
    process::Confinement c = minimal_confinement(work.path());
    c.max_processes = 30;
    const process::Result r = run_in(work.path(), many, c);
    EXPECT_TRUE(r.over_process_bound) << r.out << r.err;
    EXPECT_NE(r.out, "all-ran\n");
  }
}

// A replaced file shows its new content, read-only; the file itself is untouched.
TEST(ConfinementKernel, AReplacedFileShowsItsNewContentOnly) {
  const TempDir work;
  write_file(work / "settings", "token=SECRET\n");
  process::Confinement c = minimal_confinement(work.path());
  c.replaced_files = {{(work / "settings").string(), "token=\n"},
                      {(work / "absent").string(), "never shown\n"}};
  const process::Result r =
      run_in(work.path(), "cat settings; echo x >> settings || echo refused; ls", c);
  EXPECT_EQ(r.out, "token=\nrefused\nsettings\n") << r.err;
  EXPECT_EQ(read_file(work / "settings"), "token=SECRET\n");
}

}  // namespace
