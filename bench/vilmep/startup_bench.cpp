// Start-up of the built program: `vilmep --version` to its exit, and a start in a pseudo-terminal
// of 100x30 to the first full screen (its output holds the welcome's last heading), each from
// the fork. /bin/echo printing the same heading through the same pseudo-terminal is the floor of
// the measurement. Each start gets an empty HOME and project folder: the first start of a user,
// then (in the same HOME) starts with settings in place.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/build_paths.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMarker = "Suggested workflows:";

struct Folders {
  fs::path home;
  fs::path project;
};

Folders make_folders() {
  char pattern[] = "/tmp/vilmep-startup-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  Folders f{fs::path(pattern) / "home", fs::path(pattern) / "project"};
  fs::create_directories(f.home);
  fs::create_directories(f.project);
  return f;
}

[[noreturn]] void exec_in(const Folders& folders, const std::vector<std::string>& argv) {
  if (::chdir(folders.project.c_str()) != 0) ::_exit(126);
  ::setenv("HOME", folders.home.c_str(), 1);
  ::setenv("TERM", "xterm-256color", 1);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Seconds from the fork until `marker` appears in what the program writes to its terminal.
double until_marker(const Folders& folders, const std::vector<std::string>& argv) {
  winsize size{30, 100, 0, 0};
  int master = -1;
  const auto start = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) exec_in(folders, argv);
  std::string seen;
  double seconds = -1;
  char chunk[65536];
  while (Clock::now() - start < std::chrono::seconds(10)) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
    if (seen.find(kMarker) != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  if (seconds < 0) throw std::runtime_error("no first screen from " + argv[0]);
  return seconds;
}

void first_screen(benchmark::State& state, const std::vector<std::string>& argv, bool fresh) {
  Folders folders = make_folders();
  for (auto _ : state) {
    if (fresh) {
      fs::remove_all(folders.home.parent_path());
      folders = make_folders();
    }
    state.SetIterationTime(until_marker(folders, argv));
  }
  fs::remove_all(folders.home.parent_path());
}

void BM_FirstScreen_FirstStart(benchmark::State& state) {
  first_screen(state, {VILMEP_BINARY}, true);
}
BENCHMARK(BM_FirstScreen_FirstStart)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstScreen(benchmark::State& state) {
  first_screen(state, {VILMEP_BINARY}, false);
}
BENCHMARK(BM_FirstScreen)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FirstScreen_EchoFloor(benchmark::State& state) {
  first_screen(state, {"/bin/echo", std::string(kMarker)}, false);
}
BENCHMARK(BM_FirstScreen_EchoFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

// Seconds from the fork to the exit of a program whose output is thrown away.
void to_exit(benchmark::State& state, const std::vector<std::string>& argv) {
  const Folders folders = make_folders();
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(125);
      exec_in(folders, argv);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  fs::remove_all(folders.home.parent_path());
}

void BM_Version(benchmark::State& state) {
  to_exit(state, {VILMEP_BINARY, "--version"});
}
BENCHMARK(BM_Version)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Version_TrueFloor(benchmark::State& state) {
  to_exit(state, {"/bin/true"});
}
BENCHMARK(BM_Version_TrueFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
