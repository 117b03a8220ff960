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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolves a program name without "/" through the child's PATH, as the shell would.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw SpawnError(ENOENT, "No such file or directory: '" + name + "'");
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

// Starts relaying the host's loopback into the confined child that bubblewrap started as
// `bwrap`, then lets its command start. A relay that cannot be set up ends the child.
std::unique_ptr<LoopbackRelay> relay_loopback(pid_t bwrap, LoopbackStart& start) {
  start.info_write.reset();
  start.block_read.reset();
  std::unique_ptr<LoopbackRelay> relay;
  if (const std::optional<pid_t> child = confined_child(start.info_read.get())) {
    try {
      relay = LoopbackRelay::start(*child, host_loopback_ports());
    } catch (const std::system_error& e) {
      // A child already gone failed its own set-up: bubblewrap says why.
      if (e.code().value() == ENOENT || e.code().value() == ESRCH) return nullptr;
      kill_tree(bwrap);
      reap(bwrap);
      throw SpawnError(
          e.code().value(),
          std::string("the host's loopback cannot be reached from the confinement: ") + e.what());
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
  std::optional<LoopbackStart> loopback;
  if (o.confinement && o.confinement->network == Network::kLoopback) loopback.emplace();
  if (o.confinement) {
    std::error_code ec;
    const std::string cwd = o.cwd ? *o.cwd : std::filesystem::current_path(ec).string();
    words = confined_argv(*o.confinement, o.argv, cwd);
  }
  std::string program = resolve_program(words[0], env);
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw SpawnError(ENOENT, "No such directory: '" + *o.cwd + "'");
    }
  }
  if (o.confinement && o.confinement->overlay) {
    Launch launch{std::move(program), std::move(words), std::move(env)};
    if (loopback) {
      launch.info_fd = loopback->info_write.get();
      launch.block_fd = loopback->block_read.get();
    }
    Spawned s = spawn_in_overlay(o, launch);
    if (loopback) s.relay = relay_loopback(s.pid, *loopback);
    return s;
  }

  Spawned s;
  Fd child_in, child_out, child_err;
  SpawnAttrs sa;
  auto& fa = sa.actions;
  switch (o.in) {
    case Stdio::kPipe:
      make_pipe(child_in, s.in);
      check(posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0), "dup2");
      break;
    case Stdio::kNull:
    case Stdio::kToStdout:
      check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0), "open");
      break;
    case Stdio::kInherit:
      break;
  }
  auto set_output = [&](Stdio mode, int target, Fd& ours, Fd& theirs) {
    switch (mode) {
      case Stdio::kPipe:
        make_pipe(ours, theirs);
        check(posix_spawn_file_actions_adddup2(&fa, theirs.get(), target), "dup2");
        break;
      case Stdio::kNull:
        check(posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0), "open");
        break;
      case Stdio::kToStdout:
        check(posix_spawn_file_actions_adddup2(&fa, 1, target), "dup2");
        break;
      case Stdio::kInherit:
        break;
    }
  };
  set_output(o.out == Stdio::kToStdout ? Stdio::kInherit : o.out, 1, s.out, child_out);
  set_output(o.err, 2, s.err, child_err);
  int first_closed = 3;
  if (loopback) {
    check(posix_spawn_file_actions_adddup2(&fa, loopback->info_write.get(), kInfoFd), "dup2");
    check(posix_spawn_file_actions_adddup2(&fa, loopback->block_read.get(), kBlockFd), "dup2");
    first_closed = std::max(kInfoFd, kBlockFd) + 1;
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

  std::vector<char*> argv;
  for (const auto& a : words)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&s.pid, program.c_str(), &fa, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    throw SpawnError(rc, std::string(std::strerror(rc)) + ": '" + o.argv[0] + "'");
  }
  s.own_group = o.new_process_group;
  if (loopback) s.relay = relay_loopback(s.pid, *loopback);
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

}  // namespace internal
}  // namespace process
