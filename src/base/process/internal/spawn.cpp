#include "base/process/internal/spawn.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw SpawnError(errno, std::string("pipe: ") + std::strerror(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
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
  // What the child reads from descriptors 3, 4, ...: each numbered above all of those, so that
  // moving one into place never overwrites another.
  std::vector<Fd> inputs;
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
    const int lowest = 3 + static_cast<int>(start.inputs.size());
    for (const std::string& bytes : start.inputs)
      inputs.push_back(input_descriptor(bytes, lowest));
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
  for (std::size_t i = 0; i < inputs.size(); ++i)
    check(posix_spawn_file_actions_adddup2(&fa, inputs[i].get(), 3 + static_cast<int>(i)), "dup2");
  check(posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(inputs.size())),
        "closefrom");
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
