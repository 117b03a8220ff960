// Running a piece of a test where file permissions hold: tests run as root in CI, and root reads
// folders whatever their mode.
//
//   run_unprivileged([root] { return list(root) == expected ? 0 : 1; }, "1: wrong list");
#pragma once

#include <functional>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vilmep::testing {

// Runs `body` in a child process that has given up root (as user and group 65534) when the test
// runs as root, or directly otherwise. `body` reports through its exit status, 0 when it passed;
// `codes` explains the other statuses in the failure message.
inline void run_unprivileged(const std::function<int()>& body, std::string_view codes) {
  if (geteuid() != 0) {
    ASSERT_EQ(body(), 0) << codes;
    return;
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    _exit(body());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << codes << " (90: could not give up root)";
}

}  // namespace vilmep::testing
