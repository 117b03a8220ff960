// A temporary project with a session record, for the file-changing tool tests: helpers to
// put bytes in place and to read them back, and the INFO/ERROR tool log lines.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {

class FileToolTest : public CheckpointTest {
 protected:
  void put(const std::string& relative, const std::string& bytes) {
    write_file(dir_.path() / relative, bytes);
  }
  std::string bytes_of(const std::string& relative) const {
    return read_file(dir_.path() / relative);
  }
  // The log lines that start with "INFO [TOOL]" or "ERROR [TOOL]".
  std::vector<std::string> tool_log() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.starts_with("INFO [TOOL]") || line.starts_with("ERROR [TOOL]")) out.push_back(line);
    }
    return out;
  }
};

// Runs `body` in a child process whose files may not grow beyond `max_bytes` (writes past it
// fail with EFBIG); the child's exit status is body's answer, 0 when it passed.
inline void run_with_file_size_limit(rlim_t max_bytes, const std::function<int()>& body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{max_bytes, max_bytes};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no limit; 1: the tool's answer was not a failure";
}

}  // namespace vilmep::testing
