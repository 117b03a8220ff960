// Running a piece of a test where file permissions hold: tests run as root in CI, and root reads
// folders whatever their mode; and a piece that mounts as root and then runs as an ordinary user,
// in a mount namespace of its own, so that the mounts vanish with it.
//
//   run_unprivileged([root] { return list(root) == expected ? 0 : 1; }, "1: wrong list");
//   give_to_nobody(dir);
//   EXPECT_EQ(in_own_mount_namespace(mount_it, check_it, /*unprivileged=*/true), 0)
//       << "1: ..." << kNamespaceCodes;
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string_view>

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vilmep::testing {

// The ordinary user these run as.
inline constexpr uid_t kNobody = 65534;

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

// Runs `setup` (as root) and then `body` in a child process with a mount namespace of its own,
// so that the mounts `setup` makes vanish with it; `body` runs as the ordinary user (kNobody, no
// other groups) when `unprivileged`. Both answer 0 when they passed; the child's status is
// answered. Whatever either throws ends the child (97): it must never reach GoogleTest there,
// which would go on running the rest of the suite as a second runner.
inline int in_own_mount_namespace(const std::function<int()>& setup,
                                  const std::function<int()>& body, bool unprivileged) {
  const pid_t pid = ::fork();
  if (pid < 0) return 99;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(98);
    try {
      if (const int failed = setup(); failed != 0) ::_exit(failed);
      if (unprivileged &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
        ::_exit(90);
      ::_exit(body());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      ::_exit(97);
    } catch (...) {
      ::_exit(97);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 96;
  return WEXITSTATUS(status);
}

inline constexpr const char* kNamespaceCodes =
    " (90: could not give up root, 96: the child died, 97: it threw, 98: no mount namespace)";

// Gives `path` and everything below it to the user in_own_mount_namespace runs as.
inline void give_to_nobody(const std::filesystem::path& path) {
  ::lchown(path.c_str(), kNobody, kNobody);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
    ::lchown(entry.path().c_str(), kNobody, kNobody);
}

}  // namespace vilmep::testing
