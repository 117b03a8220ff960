// Starting a confined child that sees its work folder through an overlay. posix_spawn cannot take
// the steps needed between the start and bubblewrap, so the child is forked: it enters a mount
// namespace of its own (an ordinary user, a user namespace with it, whose id maps the parent
// writes while the child waits: the user's own ids alone; root, in a user namespace, enters the
// one that maps every id its own namespace holds, internal/user_namespace.hpp; there it sets the
// confinement's process bound, and the kernel then counts the processes of that namespace and
// those below it alone), makes its mounts private, mounts the overlays over the work folder
// (internal/overlay_mounts.hpp) and runs bubblewrap, which binds the work folder (now the overlay,
// with the inner mounts' overlays on it) as usual. Root mounts the overlays as itself, with folder
// redirects, then enters that namespace, in which bubblewrap starts; where that fails (a root
// without the right to mount, or to set trusted.* attributes, as in some containers) and a user
// namespace's mount works, the latter is used from then on; not where a file system is mounted
// inside the work folder, over which no user namespace's overlay mounts. Between the fork and the
// program the child makes only system calls on values prepared before the fork (the process may
// have other threads); what fails is reported to the parent through a pipe that closes when the
// program starts, and the upper folders are handed back over a socket before it does.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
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
#include <sys/socket.h>
#include <unistd.h>

#include "base/process/internal/file_system_name.hpp"
#include "base/process/internal/overlay_mounts.hpp"
#include "base/process/internal/spawn.hpp"
#include "base/process/internal/user_namespace.hpp"
#include "base/process/overlay.hpp"
#include "base/text/terminal.hpp"

namespace process::internal {
namespace {

const char* step_text(Step step) {
  switch (step) {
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
    case Step::kOpenFolders:
      return "the work folder or its overlay's folders could not be opened";
    case Step::kOverlay:
      return "the overlay could not be mounted";
    case Step::kMemory:
      return "the tmpfs for its folders in memory could not be mounted";
    case Step::kMemoryAttributes:
      return "the tmpfs for its folders in memory keeps no extended attributes";
    case Step::kMemoryFolders:
      return "its folders in memory could not be made";
    case Step::kInnerMount:
      return "a file system mounted inside the work folder could not be opened";
    case Step::kInnerFile:
      return "a file or file system mounted inside the work folder could not be shown read-only";
    case Step::kHandBack:
      return "its upper folders could not be handed back";
    case Step::kFolder:
      return "its working folder could not be entered";
    case Step::kRun:
      return "the program could not be started";
  }
  return "its set-up failed";
}

// What failed, in words: the step, the layer it concerns and why. Where the kernel refused a
// layer's overlay, the file systems of its lower and upper folders are named, for the kernel
// says no more.
std::string failure_text(const Failure& failure, const MountPlan& plan, bool own) {
  const auto step = static_cast<Step>(failure.step);
  const std::string why = std::strerror(failure.error);
  const PlannedLayer* inner = nullptr;
  if (failure.layer > 0 && static_cast<std::size_t>(failure.layer) < plan.layers.size())
    inner = &plan.layers[static_cast<std::size_t>(failure.layer)];
  const std::string at = inner ? text::quote_unprintable_name(inner->mount_point) : "";
  switch (step) {
    case Step::kOverlay: {
      if (inner) {
        return "the overlay of the file system mounted at " + at + " could not be mounted: " + why +
               " (that file system is " + file_system_name(plan.target + "/" + inner->mount_point) +
               ", its upper folder in memory)";
      }
      const std::string upper =
          plan.disk_upper.empty() ? "in memory" : "on " + file_system_name(plan.disk_upper);
      // Mounts made outside a user namespace are locked inside it: the kernel shows nothing they
      // cover, and an overlay's lower folder would.
      const std::string locked = own || plan.layers.size() == 1
                                     ? ""
                                     : "; in a user namespace the kernel refuses an overlay over "
                                       "a folder with a file system mounted inside it";
      return "the overlay could not be mounted: " + why + " (the work folder is on " +
             file_system_name(plan.target) + ", its upper folder " + upper + locked + ")";
    }
    case Step::kMemoryAttributes:
      if (own) {
        return "the tmpfs for its folders in memory keeps no trusted.* extended attributes, "
               "without which the overlay cannot record a folder removed and made again: " +
               why;
      }
      return "in a user namespace this kernel keeps no user.* extended attributes on a tmpfs "
             "(Linux 6.6 and later do), without which an overlay with its upper folder in memory "
             "cannot record a folder removed and made again: " +
             why;
    case Step::kInnerMount:
      // The walk there follows no link, and says ELOOP where it meets one.
      if (inner) {
        return "the file system mounted at " + at +
               " inside the work folder could not be opened: " +
               (failure.error == ELOOP ? "a link lies on the way, which is not followed" : why);
      }
      break;
    case Step::kInnerFile:
      if (inner) {
        return std::string(inner->read_only ? "the file system" : "the file") + " mounted at " +
               at + " could not be shown read-only: " + why;
      }
      break;
    case Step::kGroup:
    case Step::kStdio:
    case Step::kNamespaces:
    case Step::kBound:
    case Step::kPrivateMounts:
    case Step::kOpenFolders:
    case Step::kMemory:
    case Step::kMemoryFolders:
    case Step::kHandBack:
    case Step::kFolder:
    case Step::kRun:
      break;
  }
  return std::string(step_text(step)) + ": " + why;
}

[[noreturn]] void fail_in_child(int report_fd, const Failure& failure) {
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void fail_in_child(int report_fd, Step step) {
  fail_in_child(report_fd, Failure{static_cast<int>(step), errno, 0});
}

// Checks that the folder `path` can be opened; the child opens it again in its own namespace.
void check_folder(const std::string& path, const char* what) {
  const Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throw SpawnError(errno, std::string("the overlay's ") + what + " folder '" + path +
                                "' cannot be opened: " + std::strerror(errno));
  }
}

// Set once root's own overlay mount failed where one in a user namespace worked.
std::atomic<bool> own_mount_fails{false};

// Gives the child's new user namespace its id maps: an ordinary user's own ids alone (root's
// child enters root's namespace, which maps every id, instead of making one).
void write_id_maps(pid_t pid) {
  const std::string uid = std::to_string(::geteuid());
  const std::string gid = std::to_string(::getegid());
  write_namespace_file(pid, "setgroups", "deny\n");
  write_namespace_file(pid, "uid_map", uid + " " + uid + " 1\n");
  write_namespace_file(pid, "gid_map", gid + " " + gid + " 1\n");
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

// A socket pair for handing the upper folders back: the child's end lies above the descriptors
// bubblewrap is given below 10; both close on exec.
void make_hand_back_pair(Fd& ours, Fd& childs) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    throw SpawnError(errno, std::string("socketpair: ") + std::strerror(errno));
  ours = Fd(ends[0]);
  childs = high_copy(Fd(ends[1]));
}

// Starts the child; `own`: root mounts the overlay as itself, in a mount namespace alone.
// `user_namespace`: root's namespace that maps every id (-1 for an ordinary user, whose child
// makes one of its own ids): the child enters it, before its mounts or, mounting as root itself,
// after them. Where the child's set-up fails, `failed` says at which step, and `failed_at` at
// which inner mount's layer ("" for the main one). The upper folders the child handed back are
// put in `layers`.
pid_t spawn_once(const Options& o, const GuardedLaunch& launch, bool own, int user_namespace,
                 Failure& failed, std::string& failed_at, std::vector<OverlayLayer>& layers) {
  const Confinement& confinement = *o.confinement;
  const Overlay& overlay = *confinement.overlay;
  check_folder(confinement.work_folder, "lower");
  if (!overlay.upper.empty()) check_folder(overlay.upper, "upper");
  if (!overlay.work.empty()) check_folder(overlay.work, "work");
  MountPlan plan = plan_mounts(confinement.work_folder, overlay);
  const std::string cwd = o.cwd ? *o.cwd : confinement.work_folder;
  const unsigned max_processes = confinement.max_processes;
  const std::vector<GuardedLaunch::Passed>& passed = launch.passed;

  Fd report_read, report_write, go_read, go_write, hand_read, hand_write;
  make_pipe(report_read, report_write);
  make_pipe(go_read, go_write);
  // The child's own ends stay clear of the descriptors bubblewrap is given below 10.
  report_write = high_copy(std::move(report_write));
  go_read = high_copy(std::move(go_read));
  if (plan.hand_back) make_hand_back_pair(hand_read, hand_write);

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
      if (!own && user_namespace >= 0 && ::setns(user_namespace, CLONE_NEWUSER) != 0)
        fail_in_child(report, Step::kNamespaces);
      const int made = own || user_namespace >= 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
      if (::unshare(made) != 0) fail_in_child(report, Step::kNamespaces);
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
      Failure failure;
      if (!make_mounts(plan, own, hand_write.get(), failure)) fail_in_child(report, failure);
      if (::chdir(cwd.c_str()) != 0) fail_in_child(report, Step::kFolder);
      if (launch.program == nullptr) ::_exit(0);  // a trial of the overlay alone
      // Root's own mounts are made: bubblewrap starts in the namespace that maps every id.
      if (own && user_namespace >= 0 && ::setns(user_namespace, CLONE_NEWUSER) != 0)
        fail_in_child(report, Step::kNamespaces);
      // Every descriptor above the standard ones closes on exec, those this process inherited
      // without the flag too, but the copies placed for bubblewrap, which dup2 makes without it.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      for (const GuardedLaunch::Passed& p : passed) {
        if (p.from == p.to ? ::fcntl(p.to, F_SETFD, 0) != 0 : ::dup2(p.from, p.to) < 0)
          fail_in_child(report, Step::kStdio);
      }
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      ::execve(launch.program, launch.argv, launch.envp);
      fail_in_child(report, Step::kRun);
    }
  }
  if (pid < 0) throw SpawnError(fork_error, std::string("fork: ") + std::strerror(fork_error));
  report_write.reset();
  go_read.reset();
  hand_write.reset();

  // The child is ours to end and reap on every way out below.
  const auto give_up = [pid, &failed, &failed_at, &plan, own](const Failure& failure) {
    failed = failure;
    if (failure.layer > 0 && static_cast<std::size_t>(failure.layer) < plan.layers.size())
      failed_at = plan.layers[static_cast<std::size_t>(failure.layer)].mount_point;
    ::kill(pid, SIGKILL);
    reap(pid);
    return SpawnError(failure.error,
                      std::string(kOverlayFailure) + failure_text(failure, plan, own));
  };
  if (const std::optional<Failure> failure = read_report(report_read.get(), true))
    throw give_up(*failure);
  try {
    if (!own && user_namespace < 0) write_id_maps(pid);
  } catch (const SpawnError&) {
    ::kill(pid, SIGKILL);
    reap(pid);
    throw;
  }
  if (::write(go_write.get(), "g", 1) != 1) throw give_up({static_cast<int>(Step::kRun), errno});
  go_write.reset();
  if (const std::optional<Failure> failure = read_report(report_read.get(), false))
    throw give_up(*failure);
  if (!plan.hand_back) return pid;
  // The child sent them before its program started; once it runs, it is a whole tree to end.
  try {
    layers = receive_layers(plan, hand_read.get());
  } catch (const SpawnError&) {
    kill_tree(pid);
    reap(pid);
    throw;
  }
  return pid;
}

// Whether a mount in a user namespace may work where root's own failed with `failure`: root may
// lack the right to make a mount namespace or to mount (as in some containers), or, root of a
// container's user namespace, to set trusted.* attributes on the tmpfs. Not where an inner
// layer's overlay failed, root's main one mounted, nor where a file system is mounted inside the
// work folder: in a user namespace the kernel refuses an overlay over such a folder.
bool user_namespace_may_help(const Failure& failure, const Overlay& overlay) {
  if (failure.layer != 0 || !overlay.inner_mounts.empty() || !overlay.read_only_mounts.empty())
    return false;
  // A full disk or a lack of memory passes: it says nothing of whether root may mount.
  if (failure_may_pass(failure.error)) return false;
  const auto step = static_cast<Step>(failure.step);
  if (step == Step::kMemoryAttributes) return failure.error == EPERM;
  return step == Step::kNamespaces || step == Step::kMemory || step == Step::kOverlay;
}

SpawnError layers_not_taken() {
  return SpawnError(EBUSY, std::string(kOverlayFailure) +
                               "its layers still hold what an earlier child wrote, not yet taken");
}

}  // namespace

pid_t spawn_in_overlay(const Options& o, const GuardedLaunch& launch, std::string* failed_at) {
  const std::shared_ptr<OverlayLayers>& receiver = o.confinement->overlay->layers;
  if (receiver && receiver->holding()) throw layers_not_taken();
  std::vector<OverlayLayer> layers;
  Failure failed;
  std::string at;
  std::string& failed_layer = failed_at != nullptr ? *failed_at : at;
  pid_t pid = -1;
  const Fd user_namespace = ::geteuid() == 0 ? full_user_namespace() : Fd();
  const int ns = user_namespace ? user_namespace.get() : -1;
  if (!overlay_redirects_folders()) {
    pid = spawn_once(o, launch, false, ns, failed, failed_layer, layers);
  } else {
    try {
      pid = spawn_once(o, launch, true, ns, failed, failed_layer, layers);
    } catch (const SpawnError&) {
      if (!user_namespace_may_help(failed, *o.confinement->overlay)) throw;
      pid = spawn_once(o, launch, false, ns, failed, failed_layer, layers);
      own_mount_fails = true;
    }
  }
  // Another spawn with the same receiver may have handed over meanwhile.
  if (receiver && !receiver->hand_over(layers)) {
    kill_tree(pid);
    reap(pid);
    throw layers_not_taken();
  }
  return pid;
}

}  // namespace process::internal

namespace process {

std::string file_system_name(const std::string& path) {
  return internal::file_system_name(path);
}

bool on_overlayfs(const std::string& path) {
  return internal::on_overlayfs(path);
}

bool overlay_redirects_folders() {
  return ::geteuid() == 0 && !internal::own_mount_fails;
}

OverlayTrial try_overlay_mount(const std::string& lower, const Overlay& overlay) {
  Options options{.new_process_group = false};
  options.confinement = Confinement{.work_folder = lower, .overlay = overlay};
  // The trial's own layers, dropped with it: the tmpfs goes when they close.
  options.confinement->overlay->layers = std::make_shared<OverlayLayers>();
  std::string at;
  try {
    const pid_t pid = internal::spawn_in_overlay(options, internal::GuardedLaunch{}, &at);
    const int returncode = internal::reap(pid);
    if (returncode != 0) return {"the trial mount ended with status " + std::to_string(returncode)};
  } catch (const SpawnError& e) {
    return {.problem = e.what(), .error = e.code(), .at = std::move(at)};
  }
  return {};
}

bool failure_may_pass(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

bool OverlayTrial::may_pass() const {
  return failure_may_pass(error);
}

}  // namespace process
