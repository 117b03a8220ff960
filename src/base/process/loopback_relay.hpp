// The host's loopback seen from a confined child that has a network of its own: the TCP ports
// the host listens on at its loopback are listened on inside the child's network namespace too,
// and each connection made there is relayed to the same address and port of the host's loopback.
// Nothing else of the host's network is reached: no other address, no UDP, no port opened on the
// host after the child started.
//
//   std::vector<process::LoopbackPort> ports = process::host_loopback_ports();
//   auto relay = process::LoopbackRelay::start(child_pid, ports);   // before the child runs on
//   ...                                                             // the child ends
//   relay.reset();                                                  // every connection closed
//
// A child process of its own enters the namespace (a process with threads cannot enter a user
// namespace), makes the listening sockets there and hands them back; the relay then runs on a
// thread of its own, with at most kMaxRelayedConnections connections at once, each with a buffer
// of 64 KiB each way. Blocking: start() takes a few milliseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"

namespace process {

inline constexpr std::size_t kMaxRelayedPorts = 256;
inline constexpr std::size_t kMaxRelayedConnections = 128;

// One address the host listens on: 127.0.0.1 (ipv6 false) or ::1 (ipv6 true), and the port.
struct LoopbackPort {
  bool ipv6 = false;
  std::uint16_t port = 0;
  auto operator<=>(const LoopbackPort&) const = default;
};

// The TCP ports this process's network namespace listens on at its loopback now (a socket bound
// to a loopback address or to every address), as the kernel's socket monitoring reports them:
// at most kMaxRelayedPorts, the lowest first. Empty when the kernel cannot be asked.
std::vector<LoopbackPort> host_loopback_ports();

// What relays a confined child's connections while the child runs: destroying it stops the
// relaying and closes every socket it holds.
class ChildRelay {
 public:
  virtual ~ChildRelay() = default;
};

// A socket listening inside another network namespace, with the port it listens on.
struct InsideListener {
  files::UniqueFd fd;
  LoopbackPort port;
};

// Listens on `ports` of the loopback in the network namespace of process `pid` (a helper process
// enters it, makes the sockets and hands them back). A port that cannot be listened on inside is
// left out. Throws std::system_error when the namespace cannot be entered.
std::vector<InsideListener> listen_inside(pid_t pid, const std::vector<LoopbackPort>& ports);

class LoopbackRelay : public ChildRelay {
 public:
  // Listens on `ports` in the network namespace of process `pid` and relays what arrives there.
  // A port that cannot be listened on inside is left out. Throws std::system_error when the
  // namespace cannot be entered.
  static std::unique_ptr<LoopbackRelay> start(pid_t pid, const std::vector<LoopbackPort>& ports);

  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  // Stops relaying: every listening socket and connection is closed.
  ~LoopbackRelay() override;

 private:
  LoopbackRelay(std::vector<InsideListener> listening, files::UniqueFd stop);
  void run();

  std::vector<InsideListener> listening_;
  files::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace process
