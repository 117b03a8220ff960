// A program run in the background for the length of a test (an MCP server listening on a
// port), in a process group of its own, with its output discarded. The destructor kills the
// group and reaps the process.
//
//   test_support::BackgroundProcess server({"node", "index.js", "streamableHttp"},
//                                          {{"PORT", std::to_string(port)}});
//   ASSERT_TRUE(test_support::wait_for_port(port));
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_support {

class BackgroundProcess {
 public:
  // Starts `argv` with the test's environment plus `env`. Throws std::runtime_error.
  BackgroundProcess(std::vector<std::string> argv,
                    std::vector<std::pair<std::string, std::string>> env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  // Kills the group and reaps the process now.
  void kill();

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_port();

// Whether something accepts connections on 127.0.0.1:`port` within `patience` (generous: a
// server starts slowly on a loaded machine, and the wait ends as soon as it listens).
bool wait_for_port(int port, std::chrono::milliseconds patience = std::chrono::seconds(90));

}  // namespace test_support
