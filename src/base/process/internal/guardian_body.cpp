#include "base/process/internal/guardian_body.hpp"

#include <climits>
#include <cstdint>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>

#include "base/process/internal/raw_syscall.hpp"
#include "base/process/internal/stack_clone.hpp"

namespace process::internal {
namespace {

using raw::sys;

// After the caller has gone, the time the child has to end on SIGTERM (git removes its lock
// files) before everything left is killed.
constexpr long kGraceMilliseconds = 1000;
constexpr int kLastSignal = 64;

// For each signal, the set of it alone: the last step of exit_as unblocks it after the stack is
// gone, so the set lies here.
struct SingleSignalSets {
  raw::SignalSet of[kLastSignal + 1] = {};
};
constexpr SingleSignalSets make_single_signal_sets() {
  SingleSignalSets sets;
  for (int sig = 1; sig <= kLastSignal; ++sig)
    sets.of[sig] = raw::signal_bit(sig);
  return sets;
}
constinit const SingleSignalSets kSingleSignal = make_single_signal_sets();

[[noreturn]] void leave(const GuardianStart& s, int status) noexcept {
  vilmep_unmap_and_exit(s.mapping, s.mapping_size, nullptr, status);
}

void report(int report_fd, long error) noexcept {
  const int value = static_cast<int>(error);
  sys(SYS_write, report_fd, &value, sizeof value);
}

// The child, until its exec: the guardian waits meanwhile (CLONE_VFORK), so `s` is the
// guardian's own copy and stays.
[[noreturn]] void child_fails(int report_fd, long error) noexcept {
  report(report_fd, error);
  sys(SYS_exit, 127);
  __builtin_unreachable();
}

int run_child(void* start) noexcept {
  const GuardianStart& s = *static_cast<const GuardianStart*>(start);
  const raw::SignalSet none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, raw::kSignalSetSize);
  for (int target = 0; target < 3; ++target) {
    long from = target == 2 && s.err_to_out ? 1 : s.stdio[target];
    if (from == kStdioKeep) continue;
    const bool null = from == kStdioNull;
    if (null) from = sys(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (from < 0) child_fails(s.report_fd, -from);
    if (from == target) {
      sys(SYS_fcntl, target, F_SETFD, 0);
    } else if (const long r = sys(SYS_dup3, from, target, 0); r < 0) {
      child_fails(s.report_fd, -r);
    }
    if (null && from != target) sys(SYS_close, from);
  }
  unsigned first_closed = 3;
  for (std::size_t i = 0; i < s.passed_count; ++i) {
    const GuardedLaunch::Passed& p = s.passed[i];
    if (p.from < 0) continue;
    if (p.from == p.to) {
      sys(SYS_fcntl, p.to, F_SETFD, 0);
    } else if (const long r = sys(SYS_dup3, p.from, p.to, 0); r < 0) {
      child_fails(s.report_fd, -r);
    }
    if (static_cast<unsigned>(p.to) >= first_closed) first_closed = static_cast<unsigned>(p.to) + 1;
  }
  sys(SYS_close_range, first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
  if (s.cwd != nullptr) {
    if (const long r = sys(SYS_chdir, s.cwd); r < 0) child_fails(s.report_fd, -r);
  }
  const long r = sys(SYS_execve, s.program, s.argv, s.envp);
  child_fails(s.report_fd, -r);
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
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length + sizeof "/stat" >= sizeof path) return 0;
    path[length] = name[length];
  }
  for (const char* c = "/stat"; *c != '\0'; ++c)
    path[length++] = *c;
  path[length] = '\0';
  const long fd = sys(SYS_openat, proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char stat[512];
  const long n = sys(SYS_read, fd, stat, sizeof stat - 1);
  sys(SYS_close, fd);
  if (n <= 0) return 0;
  // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
  const char* close = nullptr;
  for (long i = 0; i < n; ++i) {
    if (stat[i] == ')') close = stat + i;
  }
  stat[n] = '\0';
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return 0;
  long ppid = 0;
  for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c)
    ppid = ppid * 10 + (*c - '0');
  return static_cast<pid_t>(ppid);
}

// Sends `sig` to every child of this process.
void signal_children(int sig) noexcept {
  const long self = sys(SYS_getpid);
  const long proc_fd = sys(SYS_openat, AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const long n = sys(SYS_getdents64, proc_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const pid_t pid = pid_of_name(entry->d_name);
      if (pid > 0 && pid != self && parent_of(static_cast<int>(proc_fd), entry->d_name) == self)
        sys(SYS_kill, pid, sig);
    }
  }
  sys(SYS_close, proc_fd);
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
    const long done = sys(SYS_wait4, -1, &status, WNOHANG | __WALL, nullptr);
    if (done <= 0) return;
    if (done == child.pid) child = {child.pid, status, true};
  }
}

// Kills every process left below the guardian and reaps them: the children of each one killed
// become the guardian's own (it is their subreaper) and are killed in turn.
void end_all(ChildState& child) noexcept {
  for (;;) {
    signal_children(SIGKILL);
    int status = 0;
    const long done = sys(SYS_wait4, -1, &status, __WALL, nullptr);
    if (done == -EINTR) continue;
    if (done < 0) return;  // no child left
    if (done == child.pid) child = {child.pid, status, true};
  }
}

// Whether the default action of `sig` writes a core file.
bool dumps_core(int sig) noexcept {
  switch (sig) {
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGSEGV:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

// Before Linux 5.16 a core dump killed every process sharing the dumping one's memory: the
// guardian's caller too.
bool core_dump_ends_only_this_process() noexcept {
  struct utsname name;
  if (sys(SYS_uname, &name) != 0) return false;
  int numbers[2] = {0, 0};
  const char* c = name.release;
  for (int& number : numbers) {
    for (; *c >= '0' && *c <= '9'; ++c)
      number = number * 10 + (*c - '0');
    if (*c == '.') ++c;
  }
  return numbers[0] > 5 || (numbers[0] == 5 && numbers[1] >= 16);
}

// Ends as the child ended: with its exit status, or by its signal (without a core file). Where a
// core dump could end the caller, a signal that dumps core is given as the status 128 + signal.
[[noreturn]] void exit_as(const GuardianStart& s, const ChildState& child) noexcept {
  if (!child.ended || WIFEXITED(child.status))
    leave(s, child.ended ? WEXITSTATUS(child.status) : 1);
  const int sig = WTERMSIG(child.status);
  if (sig < 1 || sig > kLastSignal || (dumps_core(sig) && !core_dump_ends_only_this_process()))
    leave(s, 128 + sig);
  const rlimit no_core{0, 0};
  sys(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr);
  sys(SYS_kill, sys(SYS_getpid), sig);
  vilmep_unmap_and_exit(s.mapping, s.mapping_size, &kSingleSignal.of[sig], 128 + sig);
}

long now_milliseconds() noexcept {
  timespec now{};
  sys(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The caller has gone: the group is asked to end, given a moment, then everything is killed.
[[noreturn]] void end_after_caller(const GuardianStart& s, ChildState& child,
                                   const raw::SignalSet& waited) noexcept {
  sys(SYS_kill, 0, SIGTERM);
  signal_children(SIGTERM);
  const long deadline = now_milliseconds() + kGraceMilliseconds;
  for (;;) {
    reap_ended(child);
    if (child.ended) break;
    const long left = deadline - now_milliseconds();
    if (left <= 0) break;
    const timespec wait{left / 1000, (left % 1000) * 1'000'000};
    sys(SYS_rt_sigtimedwait, &waited, nullptr, &wait, raw::kSignalSetSize);
  }
  end_all(child);
  exit_as(s, child);
}

}  // namespace

int guardian_main(void* start) noexcept {
  // The caller's copy lasts only until the child's exec.
  const GuardianStart s = *static_cast<const GuardianStart*>(start);
  sys(SYS_setpgid, 0, 0);
  // Every signal was blocked before the start; the caller's handlers do not apply here: an
  // ignored SIGCHLD would reap the child unseen, and the child gets every signal at its default.
  const raw::KernelSigaction default_action;
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sys(SYS_rt_sigaction, sig, &default_action, nullptr, raw::kSignalSetSize);
  }
  sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  sys(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  if (sys(SYS_getppid) != s.caller) leave(s, 127);  // gone before the program could start

  ChildState child;
  const long pid = vilmep_clone_on_stack(CLONE_VM | CLONE_VFORK | SIGCHLD, s.child_stack_top,
                                         run_child, const_cast<GuardianStart*>(&s));
  if (pid < 0) {
    report(s.report_fd, -pid);
    leave(s, 127);
  }
  child.pid = static_cast<pid_t>(pid);
  // Nothing of the caller's stays open here: a pipe end kept would hold a reader of the child's
  // output past the child's end.
  sys(SYS_close_range, 0U, ~0U, 0U);

  const raw::SignalSet waited = raw::signal_bit(SIGCHLD) | raw::signal_bit(SIGTERM);
  for (;;) {
    // SIGTERM is the caller's end, or a signal to the whole group that the child gets too.
    sys(SYS_rt_sigtimedwait, &waited, nullptr, nullptr, raw::kSignalSetSize);
    if (sys(SYS_getppid) != s.caller) end_after_caller(s, child, waited);
    reap_ended(child);
    if (!child.ended) continue;
    if (s.end_with_child) end_all(child);
    exit_as(s, child);
  }
}

}  // namespace process::internal
