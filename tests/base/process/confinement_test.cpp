#include "base/process/confinement.hpp"

#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "tests/support/temp_files.hpp"

namespace {

using vilmep::testing::TempDir;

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

}  // namespace
