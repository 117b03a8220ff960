#include "base/process/internal/spawn.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/internal/guardian.hpp"
#include "base/process/internal/user_namespace.hpp"
#include "base/process/outside_relay.hpp"
#include "base/process/program_table.hpp"

extern char** environ;

namespace process {

std::vector<std::string> shell_argv(std::string_view command) {
  return {"/bin/sh", "-c", std::string(command)};
}

namespace internal {
namespace {

// posix_spawn resources released on every path.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> child_environment(const Options& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& name : o.env_unset)
    env.erase(name);
  for (const auto& [k, v] : o.env_set)
    env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env)
    out.push_back(k + "=" + v);
  return out;
}

void check(int rc, const char* what) {
  if (rc != 0) throw SpawnError(rc, std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw SpawnError(errno, std::string("pipe: ") + std::strerror(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
}

namespace {

// The child's descriptors 0-2: the child's ends of the pipes, /dev/null, or the caller's own.
struct ChildStdio {
  Fd ends[3];
  bool null[3] = {};
  bool err_to_out = false;  // descriptor 2 is a copy of 1

  int from(int target) const {
    if (ends[target]) return ends[target].get();
    return null[target] ? kStdioNull : kStdioKeep;
  }
};

// Makes the pipes the options ask for: our ends into `s`, the child's into the answer.
ChildStdio make_stdio(const Options& o, Spawned& s) {
  ChildStdio stdio;
  switch (o.in) {
    case Stdio::kPipe:
      make_pipe(stdio.ends[0], s.in);
      break;
    case Stdio::kNull:
    case Stdio::kToStdout:
      stdio.null[0] = true;
      break;
    case Stdio::kInherit:
      break;
  }
  const auto set_output = [&](Stdio mode, int target, Fd& ours) {
    switch (mode) {
      case Stdio::kPipe:
        make_pipe(ours, stdio.ends[target]);
        break;
      case Stdio::kNull:
        stdio.null[target] = true;
        break;
      case Stdio::kToStdout:
        stdio.err_to_out = target == 2;
        break;
      case Stdio::kInherit:
        break;
    }
  };
  set_output(o.out, 1, s.out);
  set_output(o.err, 2, s.err);
  return stdio;
}

// Pointers to the strings' texts, ended by a null pointer, for exec.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& text : strings)
    out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

// A descriptor that reads `bytes` from their start, numbered at least `lowest`.
Fd input_descriptor(const std::string& bytes, int lowest) {
  Fd memory(::memfd_create("vilmep-input", MFD_CLOEXEC));
  if (!memory) throw SpawnError(errno, std::string("memfd_create: ") + std::strerror(errno));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(memory.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SpawnError(errno, std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(memory.get(), 0, SEEK_SET) != 0)
    throw SpawnError(errno, std::string("lseek: ") + std::strerror(errno));
  Fd placed(::fcntl(memory.get(), F_DUPFD_CLOEXEC, lowest));
  if (!placed) throw SpawnError(errno, std::string("fcntl: ") + std::strerror(errno));
  return placed;
}

}  // namespace

// A descriptor of ours that the loopback's places in the child (below 10) cannot land on.
Fd high_copy(Fd fd) {
  Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
  if (!copy) throw SpawnError(errno, std::string("fcntl: ") + std::strerror(errno));
  return copy;
}

namespace {

// The pipes through which bubblewrap says which process the confined child is and waits before
// starting the command: the relay of the host's loopback must listen inside first.
struct LoopbackStart {
  Fd info_read, info_write;    // bubblewrap writes {"child-pid": N, ...} to info_write
  Fd block_read, block_write;  // it starts the command once block_read has data

  LoopbackStart() {
    make_pipe(info_read, info_write);
    make_pipe(block_read, block_write);
    info_write = high_copy(std::move(info_write));
    block_read = high_copy(std::move(block_read));
  }
};

// The confined child's process id as bubblewrap reports it; none when bubblewrap ended first or
// said nothing within the time allowed.
std::optional<pid_t> confined_child(int info) {
  std::string said;
  constexpr int kPatienceMs = 30000;
  while (said.find('}') == std::string::npos && said.size() < 4096) {
    pollfd p{info, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPatienceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[512];
    const ssize_t n = ::read(info, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(chunk, static_cast<std::size_t>(n));
  }
  const std::size_t key = said.find("\"child-pid\"");
  if (key == std::string::npos) return std::nullopt;
  const std::size_t digits = said.find_first_of("0123456789", key);
  if (digits == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::strtol(said.c_str() + digits, nullptr, 10));
}

// The relays of a child that reaches both the outside and the host's loopback.
struct BothRelays : ChildRelay {
  std::unique_ptr<ChildRelay> outside;
  std::unique_ptr<ChildRelay> loopback;
};

// The outside relay and the host's loopback ports but the one the relay listens at inside.
std::unique_ptr<ChildRelay> relay_both(pid_t child) {
  auto both = std::make_unique<BothRelays>();
  both->outside = OutsideRelay::start(child);
  std::vector<LoopbackPort> ports = host_loopback_ports();
  std::erase(ports, LoopbackPort{false, kOutsideProxyPort});
  both->loopback = LoopbackRelay::start(child, ports);
  return both;
}

// Starts relaying the host's loopback (Network::kLoopback), the outside network (kOutside) or
// both into the confined child that bubblewrap started as `bwrap`, then lets its command start. A
// relay that cannot be set up ends the child.
std::unique_ptr<ChildRelay> relay_loopback(pid_t bwrap, LoopbackStart& start, Network network) {
  start.info_write.reset();
  start.block_read.reset();
  std::unique_ptr<ChildRelay> relay;
  if (const std::optional<pid_t> child = confined_child(start.info_read.get())) {
    try {
      if (network == Network::kOutside) {
        relay = OutsideRelay::start(*child);
      } else if (network == Network::kOutsideAndLoopback) {
        relay = relay_both(*child);
      } else {
        relay = LoopbackRelay::start(*child, host_loopback_ports());
      }
    } catch (const std::system_error& e) {
      // A child already gone failed its own set-up: bubblewrap says why.
      if (e.code().value() == ENOENT || e.code().value() == ESRCH) return nullptr;
      kill_tree(bwrap);
      reap(bwrap);
      throw SpawnError(
          e.code().value(),
          std::string(network == Network::kLoopback
                          ? "the host's loopback cannot be reached from the confinement: "
                          : "the outside network cannot be relayed into the confinement: ") +
              e.what());
    }
  }
  // Bubblewrap that ended early reads nothing; one that runs goes on.
  const char go = 1;
  [[maybe_unused]] const ssize_t n = ::write(start.block_write.get(), &go, 1);
  return relay;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Spawned spawn(const Options& o) {
  if (o.argv.empty()) throw SpawnError(EINVAL, "no program given");
  ignore_sigpipe_once();
  std::vector<std::string> env = child_environment(o);
  std::vector<std::string> words = o.argv;
  // What the child reads from descriptors kFirstInputFd, ...: each numbered above all of those,
  // so that moving one into place never overwrites another.
  std::vector<Fd> inputs;
  // Root's user namespace, given to bubblewrap at `user_namespace_at` (confinement.hpp).
  Fd user_namespace;
  int user_namespace_at = -1;
  std::optional<LoopbackStart> loopback;
  const Network network = o.confinement ? o.confinement->network : Network::kNone;
  if (network == Network::kLoopback || network == Network::kOutside ||
      network == Network::kOutsideAndLoopback)
    loopback.emplace();
  if (o.confinement) {
    std::error_code ec;
    const std::string cwd = o.cwd ? *o.cwd : std::filesystem::current_path(ec).string();
    ConfinedStart start;
    try {
      start = confined_start(*o.confinement, o.argv, cwd);
    } catch (const SpawnError&) {
      throw;
    } catch (const std::runtime_error& e) {
      throw SpawnError(ENOSYS, e.what());
    }
    words = std::move(start.argv);
    const int lowest = kFirstInputFd + static_cast<int>(start.inputs.size());
    for (const std::string& bytes : start.inputs)
      inputs.push_back(input_descriptor(bytes, lowest));
    if (start.user_namespace_fd >= 0) {
      // Above every place a descriptor is moved to: it is moved last.
      user_namespace_at = start.user_namespace_fd;
      user_namespace = Fd(::fcntl(full_user_namespace().get(), F_DUPFD_CLOEXEC, lowest + 1));
      if (!user_namespace) throw SpawnError(errno, std::string("fcntl: ") + std::strerror(errno));
    }
  }
  // A bare name is never looked up in the child's PATH: only the programs this process trusts.
  const std::string program =
      words[0].find('/') == std::string::npos ? program_path(words[0]) : words[0];
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw SpawnError(ENOENT, "No such directory: '" + *o.cwd + "'");
    }
  }
  const bool overlay = o.confinement && o.confinement->overlay;
  if (overlay && o.lifetime != Lifetime::kFree) {
    throw SpawnError(EINVAL, "a child seeing its work folder through an overlay is not guarded");
  }

  Spawned s;
  ChildStdio stdio = make_stdio(o, s);
  std::vector<char*> argv = c_strings(words);
  std::vector<char*> envp = c_strings(env);
  if (overlay || o.lifetime != Lifetime::kFree) {
    GuardedLaunch launch{.program = program.c_str(),
                         .name = o.argv[0].c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .cwd = o.cwd ? o.cwd->c_str() : nullptr,
                         .err_to_out = stdio.err_to_out,
                         .lifetime = o.lifetime};
    for (int target = 0; target < 3; ++target)
      launch.stdio[target] = stdio.from(target);
    // The loopback's descriptors first: the inputs' sources lie above every place they are moved
    // to.
    if (loopback) {
      launch.passed.push_back({.from = loopback->info_write.get(), .to = kInfoFd});
      launch.passed.push_back({.from = loopback->block_read.get(), .to = kBlockFd});
    }
    for (std::size_t i = 0; i < inputs.size(); ++i)
      launch.passed.push_back({.from = inputs[i].get(), .to = kFirstInputFd + static_cast<int>(i)});
    if (user_namespace)
      launch.passed.push_back({.from = user_namespace.get(), .to = user_namespace_at});
    if (overlay) {
      s.pid = spawn_in_overlay(o, launch);
      s.own_group = o.new_process_group;
    } else {
      s.pid = start_guarded(launch);
      s.own_group = true;
    }
    if (loopback) s.relay = relay_loopback(s.pid, *loopback, network);
    return s;  // the child's ends close here, in the parent
  }

  SpawnAttrs sa;
  auto& fa = sa.actions;
  for (int target = 0; target < 3; ++target) {
    const int from = stdio.from(target);
    if (from >= 0) {
      check(posix_spawn_file_actions_adddup2(&fa, from, target), "dup2");
    } else if (from == kStdioNull) {
      check(posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0),
            "open");
    }
  }
  if (stdio.err_to_out) check(posix_spawn_file_actions_adddup2(&fa, 1, 2), "dup2");
  // The loopback's descriptors first: the inputs' sources lie above every place they are moved to.
  int first_closed = 3;
  if (loopback) {
    check(posix_spawn_file_actions_adddup2(&fa, loopback->info_write.get(), kInfoFd), "dup2");
    check(posix_spawn_file_actions_adddup2(&fa, loopback->block_read.get(), kBlockFd), "dup2");
    first_closed = std::max(kInfoFd, kBlockFd) + 1;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int target = kFirstInputFd + static_cast<int>(i);
    check(posix_spawn_file_actions_adddup2(&fa, inputs[i].get(), target), "dup2");
    first_closed = target + 1;
  }
  if (user_namespace) {
    check(posix_spawn_file_actions_adddup2(&fa, user_namespace.get(), user_namespace_at), "dup2");
    first_closed = user_namespace_at + 1;
  }
  check(posix_spawn_file_actions_addclosefrom_np(&fa, first_closed), "closefrom");
  if (o.cwd) check(posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str()), "chdir");

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&sa.attr, &none), "sigmask");
  check(posix_spawnattr_setsigdefault(&sa.attr, &all), "sigdefault");
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&sa.attr, 0), "setpgroup");
  }
  check(posix_spawnattr_setflags(&sa.attr, flags), "setflags");

  int rc = ::posix_spawn(&s.pid, program.c_str(), &fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    throw SpawnError(rc, std::string(std::strerror(rc)) + ": '" + o.argv[0] + "'");
  }
  s.own_group = o.new_process_group;
  if (loopback) s.relay = relay_loopback(s.pid, *loopback, network);
  return s;  // the child's ends close here, in the parent
}

int returncode_of(int status) noexcept {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int reap(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return returncode_of(status);
}

AllSignalsBlocked::AllSignalsBlocked() noexcept {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before_);
}

AllSignalsBlocked::~AllSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace internal
}  // namespace process
