#include "base/process/internal/guardian.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/process/internal/spawn.hpp"

namespace process::internal {
namespace {

// After the caller has gone, the time the child has to end on SIGTERM (git removes its lock
// files) before everything left is killed.
constexpr long kGraceMilliseconds = 1000;

// Everything below runs in the forked guardian or its child: system calls only.

[[noreturn]] void report_and_exit(int report_fd, int error) noexcept {
  [[maybe_unused]] ssize_t n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void exec_child(const GuardedLaunch& l, int report_fd) noexcept {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int from = target == 2 && l.err_to_out ? 1 : l.stdio[target];
    if (from == kStdioKeep) continue;
    const bool null = from == kStdioNull;
    if (null) from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (from < 0) report_and_exit(report_fd, errno);
    if (from == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(from, target) < 0) {
      report_and_exit(report_fd, errno);
    }
    if (null && from != target) ::close(from);
  }
  unsigned first_closed = 3;
  for (const GuardedLaunch::Passed& p : l.passed) {
    if (p.from < 0) continue;
    if (::dup2(p.from, p.to) < 0) report_and_exit(report_fd, errno);
    if (static_cast<unsigned>(p.to) >= first_closed) first_closed = static_cast<unsigned>(p.to) + 1;
  }
  ::syscall(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) report_and_exit(report_fd, errno);
  ::execve(l.program, l.argv, l.envp);
  report_and_exit(report_fd, errno);
}

// The process id a /proc entry's name gives; 0 for other names.
pid_t pid_of_name(const char* name) noexcept {
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > INT_MAX / 10) return 0;
    value = value * 10 + (*c - '0');
  }
  return static_cast<pid_t>(value);
}

// The parent of the process whose /proc entry is `name`; 0 when it cannot be read.
pid_t parent_of(int proc_fd, const char* name) noexcept {
  char path[64];
  const std::size_t length = std::strlen(name);
  if (length + sizeof "/stat" > sizeof path) return 0;
  std::memcpy(path, name, length);
  std::memcpy(path + length, "/stat", sizeof "/stat");
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return 0;
  stat[n] = '\0';
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
  const char* close = std::strrchr(stat, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return 0;
  long ppid = 0;
  for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c)
    ppid = ppid * 10 + (*c - '0');
  return static_cast<pid_t>(ppid);
}

// Sends `sig` to every child of this process.
void signal_children(int sig) noexcept {
  const pid_t self = ::getpid();
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t n = ::getdents64(proc_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const pid_t pid = pid_of_name(entry->d_name);
      if (pid > 0 && pid != self && parent_of(proc_fd, entry->d_name) == self) ::kill(pid, sig);
    }
  }
  ::close(proc_fd);
}

struct ChildState {
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
};

// Reaps every child that has ended, without waiting.
void reap_ended(ChildState& child) noexcept {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (done <= 0) return;
    if (done == child.pid) child = {done, status, true};
  }
}

// Kills every process left below the guardian and reaps them: the children of each one killed
// become the guardian's own (it is their subreaper) and are killed in turn.
void end_all(ChildState& child) noexcept {
  for (;;) {
    signal_children(SIGKILL);
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, __WALL);
    if (done < 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    if (done == child.pid) child = {done, status, true};
  }
}

// Ends as the child ended: with its exit status, or by its signal (without a core file).
[[noreturn]] void exit_as(const ChildState& child) noexcept {
  if (!child.ended || WIFEXITED(child.status)) ::_exit(child.ended ? WEXITSTATUS(child.status) : 1);
  const int sig = WTERMSIG(child.status);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(sig, &action, nullptr);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);
}

// The caller has gone: the group is asked to end, given a moment, then everything is killed.
[[noreturn]] void end_after_caller(ChildState& child, const sigset_t& waited) noexcept {
  ::kill(0, SIGTERM);
  signal_children(SIGTERM);
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long deadline_ms =
      deadline.tv_sec * 1000 + deadline.tv_nsec / 1'000'000 + kGraceMilliseconds;
  for (;;) {
    reap_ended(child);
    if (child.ended) break;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long left = deadline_ms - (now.tv_sec * 1000 + now.tv_nsec / 1'000'000);
    if (left <= 0) break;
    const timespec wait{left / 1000, (left % 1000) * 1'000'000};
    ::sigtimedwait(&waited, nullptr, &wait);
  }
  end_all(child);
  exit_as(child);
}

[[noreturn]] void guardian_main(const GuardedLaunch& l, pid_t caller, int report_fd) noexcept {
  ::setpgid(0, 0);
  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // The caller's dispositions do not apply here: an ignored SIGCHLD would reap the child
  // unseen, and the child gets every signal at its default.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != caller) ::_exit(127);  // gone before the program could start

  ChildState child;
  child.pid = ::vfork();
  if (child.pid < 0) report_and_exit(report_fd, errno);
  if (child.pid == 0) exec_child(l, report_fd);
  // Nothing of the caller's stays open here: a pipe end kept would hold a reader of the child's
  // output past the child's end.
  ::syscall(SYS_close_range, 0U, ~0U, 0U);

  sigset_t waited;
  ::sigemptyset(&waited);
  ::sigaddset(&waited, SIGCHLD);
  ::sigaddset(&waited, SIGTERM);
  for (;;) {
    // SIGTERM is the caller's end, or a signal to the whole group that the child gets too.
    ::sigwaitinfo(&waited, nullptr);
    if (::getppid() != caller) end_after_caller(child, waited);
    reap_ended(child);
    if (!child.ended) continue;
    if (l.lifetime == Lifetime::kEndWithChild) end_all(child);
    exit_as(child);
  }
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
  const pid_t caller = ::getpid();
  const pid_t guardian = ::fork();
  if (guardian == 0) guardian_main(launch, caller, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (guardian < 0) {
    ::close(report[0]);
    throw SpawnError(fork_error, std::string("fork: ") + std::strerror(fork_error));
  }
  // The child's exec closes the last writer of the pipe; a failure writes its errno first.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    reap(guardian);
    throw SpawnError(error, std::string(std::strerror(error)) + ": '" + launch.name + "'");
  }
  return guardian;
}

}  // namespace process::internal
