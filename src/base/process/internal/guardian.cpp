#include "base/process/internal/guardian.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/process/internal/guardian_body.hpp"
#include "base/process/internal/spawn.hpp"
#include "base/process/internal/stack_clone.hpp"

namespace process::internal {
namespace {

// The guardian's stack, and the child's until its exec (the guardian waits meanwhile); each
// with a page below it that faults.
constexpr std::size_t kGuardianStackBytes = 64 * 1024;
constexpr std::size_t kChildStackBytes = 32 * 1024;

std::size_t round_up(std::size_t bytes, std::size_t page) {
  return (bytes + page - 1) / page * page;
}

}  // namespace

pid_t start_guarded(const GuardedLaunch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw SpawnError(errno, std::string("pipe: ") + std::strerror(errno));
  // The report's end lies above the descriptors the child is given.
  const int high = ::fcntl(report[1], F_DUPFD_CLOEXEC, 10);
  const int dup_error = errno;
  ::close(report[1]);
  if (high < 0) {
    ::close(report[0]);
    throw SpawnError(dup_error, std::string("fcntl: ") + std::strerror(dup_error));
  }
  report[1] = high;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t child_stack = round_up(kChildStackBytes, page);
  const std::size_t size = page + child_stack + page + round_up(kGuardianStackBytes, page);
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    const int map_error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw SpawnError(map_error, std::string("mmap: ") + std::strerror(map_error));
  }
  char* const base = static_cast<char*>(mapping);
  ::mprotect(base, page, PROT_NONE);
  ::mprotect(base + page + child_stack, page, PROT_NONE);
  GuardianStart start{.program = launch.program,
                      .argv = launch.argv,
                      .envp = launch.envp,
                      .cwd = launch.cwd,
                      .err_to_out = launch.err_to_out,
                      .passed = launch.passed.data(),
                      .passed_count = launch.passed.size(),
                      .end_with_child = launch.lifetime == Lifetime::kEndWithChild,
                      .caller = ::getpid(),
                      .report_fd = report[1],
                      .mapping = base,
                      .mapping_size = size,
                      .child_stack_top = base + page + child_stack};
  for (int target = 0; target < 3; ++target)
    start.stdio[target] = launch.stdio[target];
  long guardian = 0;
  {
    // Until it has set its own dispositions, a handler of the caller's must not run in the
    // guardian, on the caller's memory.
    const AllSignalsBlocked blocked;
    guardian = vilmep_clone_on_stack(CLONE_VM | SIGCHLD, base + size, guardian_main, &start);
  }
  ::close(report[1]);
  if (guardian < 0) {
    ::munmap(mapping, size);
    ::close(report[0]);
    const int clone_error = static_cast<int>(-guardian);
    throw SpawnError(clone_error, std::string("clone: ") + std::strerror(clone_error));
  }
  // The child's exec closes the last writer of the pipe; a failure writes its errno first.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    reap(static_cast<pid_t>(guardian));
    throw SpawnError(error, std::string(std::strerror(error)) + ": '" + launch.name + "'");
  }
  return static_cast<pid_t>(guardian);
}

}  // namespace process::internal
