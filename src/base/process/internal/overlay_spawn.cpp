// Starting a confined child that sees its work folder through an overlay. posix_spawn cannot
// take the steps needed between the start and bubblewrap, so the child is forked: it enters a
// mount namespace of its own (a user who is not root, a user namespace with it, whose id maps the
// parent writes while the child waits: the user's own ids alone; there it sets the
// confinement's process bound, and the kernel then counts the processes of that namespace and
// those below it alone), makes its mounts private, mounts the overlay over the work folder and
// runs bubblewrap, which binds the work folder (now the overlay) as usual. Root mounts the
// overlay as itself, with folder redirects; where that fails (a root without the right to, as
// in some containers) and a user namespace's mount works, the latter is used from then on.
// Between the fork and the program the child makes only system calls on values prepared before
// the fork (the process may have other threads); what fails is reported to the parent through a
// pipe that closes when the program starts.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/process/internal/spawn.hpp"
#include "base/process/overlay.hpp"

namespace process::internal {
namespace {

// The step of the child's set-up that failed.
enum class Step : int {
  kGroup = 1,
  kStdio,
  kNamespaces,
  kBound,
  kPrivateMounts,
  kOverlay,
  kFolder,
  kRun
};

const char* step_text(int step) {
  switch (static_cast<Step>(step)) {
    case Step::kGroup:
      return "its process group could not be made";
    case Step::kStdio:
      return "its standard streams could not be set";
    case Step::kNamespaces:
      return "its namespaces could not be made";
    case Step::kBound:
      return "its process bound could not be set";
    case Step::kPrivateMounts:
      return "its mounts could not be made private";
    case Step::kOverlay:
      return "the overlay could not be mounted";
    case Step::kFolder:
      return "its working folder could not be entered";
    case Step::kRun:
      return "the program could not be started";
  }
  return "its set-up failed";
}

struct Failure {
  int step = 0;
  int error = 0;
};

[[noreturn]] void fail_in_child(int report_fd, Step step) {
  const Failure failure{static_cast<int>(step), errno};
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Checks that the folder `path` can be opened; the child opens it again in its own namespace.
void check_folder(const std::string& path, const char* what) {
  const Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw SpawnError(errno, std::string("the overlay's ") + what + " folder '" + path +
                                "' cannot be opened: " + std::strerror(errno));
  }
}

// Whether the error `code` of a failed step passes with time: a full disk, a quota, memory.
bool is_passing_error(int code) {
  return code == ENOSPC || code == EDQUOT || code == ENOMEM || code == EAGAIN;
}

// Set once root's own overlay mount failed where one in a user namespace worked.
std::atomic<bool> own_mount_fails{false};

// The overlay's options, written into `out` (of `size` bytes) without allocating: the folders are
// named by descriptors the child opened in its own mount namespace (/proc/self/fd/<n>), so that
// no path needs escaping and each is a mount of that namespace; root's `own` mount redirects
// folders and indexes the copies of files of several names (the child sees every name of such a
// file change with one write, and the copy records which file it came from; where the lower file
// system has no handles the kernel goes without the index); a `volatile_upper` one is volatile.
// False when they do not fit.
bool format_options(char* out, std::size_t size, const int fds[3], bool own, bool volatile_upper) {
  static constexpr const char* kNames[3] = {"lowerdir=", ",upperdir=", ",workdir="};
  std::size_t at = 0;
  const auto put = [&](const char* text) {
    for (; *text != '\0'; ++text) {
      if (at + 1 >= size) return false;
      out[at++] = *text;
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    char digits[12];
    int n = 0;
    unsigned value = static_cast<unsigned>(fds[i]);
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char number[12];
    for (int j = 0; j < n; ++j)
      number[j] = digits[n - 1 - j];
    number[n] = '\0';
    if (!put(kNames[i]) || !put("/proc/self/fd/") || !put(number)) return false;
  }
  if (!put(own ? ",redirect_dir=on,index=on,metacopy=off" : ",userxattr")) return false;
  if (volatile_upper && !put(",volatile")) return false;
  out[at] = '\0';
  return true;
}

// Mounts the overlay of the folders `fds` over `target`, volatile where the kernel allows it:
// a volatile overlay does not sync the file system below it when it goes (the project's whole
// file system, with whatever anyone else wrote there), nor on a command's fsync, so that what a
// command writes is as durable as the same command's unsynced writes in a plain run. Kernels
// before 5.10 refuse the option (EINVAL); a volatile mount that failed later on may have left its
// marker in the work folder, which fails every later mount there, so the marker goes before the
// mount is tried without the option. `options` (of `size` bytes) takes the options. False with
// errno set when no mount worked.
bool mount_overlay(const char* target, char* options, std::size_t size, const int fds[3],
                   bool own) {
  for (const bool volatile_upper : {true, false}) {
    if (!format_options(options, size, fds, own, volatile_upper)) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (::mount("overlay", target, "overlay", 0, options) == 0) return true;
    if (errno != EINVAL || !volatile_upper) return false;
    ::unlinkat(fds[2], "work/incompat/volatile/dirty", 0);
    ::unlinkat(fds[2], "work/incompat/volatile", AT_REMOVEDIR);
    ::unlinkat(fds[2], "work/incompat", AT_REMOVEDIR);
  }
  return false;
}

void write_file(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw SpawnError(errno, "the overlay's user namespace could not be set up: " + path + ": " +
                                std::strerror(errno));
  }
}

// Gives the child's new user namespace its id maps.
void write_id_maps(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    write_file(proc + "uid_map", "0 0 4294967295\n");
    write_file(proc + "gid_map", "0 0 4294967295\n");
    return;
  }
  write_file(proc + "setgroups", "deny\n");
  write_file(proc + "uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_file(proc + "gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

// Reads the child's report: a byte that says the namespaces exist (`expect_byte`), a Failure, or
// the end of the pipe (the program started). Answers the failure, if any.
std::optional<Failure> read_report(int fd, bool expect_byte) {
  char buffer[sizeof(Failure)];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if ((expect_byte && got == 1 && buffer[0] == 'u') || got == sizeof buffer) break;
  }
  if (got == sizeof buffer) {
    Failure failure;
    std::memcpy(&failure, buffer, sizeof failure);
    return failure;
  }
  if (expect_byte && got == 1) return std::nullopt;
  if (!expect_byte && got == 0) return std::nullopt;
  return Failure{static_cast<int>(Step::kRun), EPIPE};
}

// Starts the child; `own`: root mounts the overlay as itself, in a mount namespace alone. Where
// that fails, `failed_step` says at which step.
pid_t spawn_once(const Options& o, const GuardedLaunch& launch, bool own, int& failed_step) {
  const Confinement& confinement = *o.confinement;
  const Overlay& overlay = *confinement.overlay;
  check_folder(confinement.work_folder, "lower");
  check_folder(overlay.upper, "upper");
  check_folder(overlay.work, "work");
  const std::string folders[3] = {confinement.work_folder, overlay.upper, overlay.work};
  char mount_options[256];
  const std::string target = confinement.work_folder;
  const std::string cwd = o.cwd ? *o.cwd : confinement.work_folder;
  const unsigned max_processes = confinement.max_processes;
  const std::vector<GuardedLaunch::Passed>& passed = launch.passed;
  unsigned first_closed = 3;
  for (const GuardedLaunch::Passed& p : passed)
    first_closed = std::max(first_closed, static_cast<unsigned>(p.to) + 1);

  Fd report_read, report_write, go_read, go_write;
  make_pipe(report_read, report_write);
  make_pipe(go_read, go_write);
  // The child's own ends stay clear of the descriptors bubblewrap is given below 10.
  report_write = high_copy(std::move(report_write));
  go_read = high_copy(std::move(go_read));

  // No handler of this process may run in the child before its dispositions are reset.
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = -1;
  int fork_error = 0;
  {
    const AllSignalsBlocked blocked;
    pid = ::_Fork();
    fork_error = errno;
    if (pid == 0) {
      const int report = report_write.get();
      if (o.new_process_group && ::setpgid(0, 0) != 0) fail_in_child(report, Step::kGroup);
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(sig, &action, nullptr);
      }
      for (int fd = 0; fd < 3; ++fd) {
        const int from = launch.stdio[fd];
        if (from == kStdioKeep) continue;
        if (from == kStdioNull) {
          const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
          if (null < 0 || (null != fd && (::dup2(null, fd) < 0 || ::close(null) != 0)))
            fail_in_child(report, Step::kStdio);
        } else if (from == fd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(from, fd) < 0) {
          fail_in_child(report, Step::kStdio);
        }
      }
      if (launch.err_to_out && ::dup2(1, 2) < 0) fail_in_child(report, Step::kStdio);
      if (::unshare(own ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        fail_in_child(report, Step::kNamespaces);
      // Root's bound is set by bubblewrap's child (confinement.cpp): set here, above the user
      // namespace bubblewrap makes, it would count every process of root's.
      if (max_processes != 0 && !own) {
        struct rlimit bound {};
        if (::getrlimit(RLIMIT_NPROC, &bound) != 0) fail_in_child(report, Step::kBound);
        bound.rlim_cur = std::min<rlim_t>(max_processes, bound.rlim_max);
        bound.rlim_max = bound.rlim_cur;
        if (::setrlimit(RLIMIT_NPROC, &bound) != 0) fail_in_child(report, Step::kBound);
      }
      // A process that gave up root is not dumpable, and then its /proc files are root's: the
      // parent could not write the maps.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      if (::write(report, "u", 1) != 1) ::_exit(127);
      char go = 0;
      if (::read(go_read.get(), &go, 1) != 1) ::_exit(127);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail_in_child(report, Step::kPrivateMounts);
      int folder_fds[3];
      for (int i = 0; i < 3; ++i) {
        folder_fds[i] = ::open(folders[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fds[i] < 0) fail_in_child(report, Step::kOverlay);
      }
      if (!mount_overlay(target.c_str(), mount_options, sizeof mount_options, folder_fds, own))
        fail_in_child(report, Step::kOverlay);
      if (::chdir(cwd.c_str()) != 0) fail_in_child(report, Step::kFolder);
      if (launch.program == nullptr) ::_exit(0);  // a trial of the overlay alone
      for (const GuardedLaunch::Passed& p : passed) {
        if (::dup2(p.from, p.to) < 0) fail_in_child(report, Step::kStdio);
      }
      ::close_range(first_closed, ~0U, CLOSE_RANGE_CLOEXEC);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      ::execve(launch.program, launch.argv, launch.envp);
      fail_in_child(report, Step::kRun);
    }
  }
  if (pid < 0) throw SpawnError(fork_error, std::string("fork: ") + std::strerror(fork_error));
  report_write.reset();
  go_read.reset();

  // The child is ours to end and reap on every way out below.
  const auto give_up = [pid, &failed_step](const Failure& failure) -> SpawnError {
    failed_step = failure.step;
    ::kill(pid, SIGKILL);
    reap(pid);
    return SpawnError(failure.error, std::string("confinement with an overlay: ") +
                                         step_text(failure.step) + ": " +
                                         std::strerror(failure.error));
  };
  if (const std::optional<Failure> failure = read_report(report_read.get(), true))
    throw give_up(*failure);
  try {
    if (!own) write_id_maps(pid);
  } catch (const SpawnError&) {
    ::kill(pid, SIGKILL);
    reap(pid);
    throw;
  }
  if (::write(go_write.get(), "g", 1) != 1) throw give_up({static_cast<int>(Step::kRun), errno});
  go_write.reset();
  if (const std::optional<Failure> failure = read_report(report_read.get(), false))
    throw give_up(*failure);
  return pid;
}

}  // namespace

pid_t spawn_in_overlay(const Options& o, const GuardedLaunch& launch) {
  int failed_step = 0;
  if (!overlay_redirects_folders()) return spawn_once(o, launch, false, failed_step);
  try {
    return spawn_once(o, launch, true, failed_step);
  } catch (const SpawnError& e) {
    if (failed_step != static_cast<int>(Step::kNamespaces) &&
        failed_step != static_cast<int>(Step::kOverlay))
      throw;
    // A full disk or a lack of memory passes: it says nothing of whether root may mount.
    if (is_passing_error(e.code())) throw;
    const pid_t pid = spawn_once(o, launch, false, failed_step);
    own_mount_fails = true;
    return pid;
  }
}

}  // namespace process::internal

namespace process {

bool overlay_redirects_folders() {
  return ::geteuid() == 0 && !internal::own_mount_fails;
}

std::string overlay_mount_problem(const std::string& lower, const Overlay& overlay) {
  Options options{.new_process_group = false};
  options.confinement = Confinement{.work_folder = lower, .overlay = overlay};
  try {
    const pid_t pid = internal::spawn_in_overlay(options, internal::GuardedLaunch{});
    const int returncode = internal::reap(pid);
    if (returncode != 0) return "the trial mount ended with status " + std::to_string(returncode);
  } catch (const SpawnError& e) {
    return e.what();
  }
  return "";
}

}  // namespace process
