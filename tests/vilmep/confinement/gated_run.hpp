// A confined command held at a gate, so that a test can act beside it as the user would: the
// command waits in a process of its own, named by a marker argument unique to the run, until the
// project's .gate says "go", then runs. The test sees that process in /proc (from outside the
// command's namespaces), so the gate works wherever the overlay's upper folder lies, in memory too.
//
//   ShellResult r = run_gated(root, "echo b > a", [&] { write_file(root / "a", "mine\n"); },
//                             {.timeout = 60s, .origin = CommandOrigin::kModel});
//
// It waits for a word in a file that exists from the start: an overlay does not promise to show
// entries made in its lower folder after it looked there, but it reads the lower file itself.
// What the test makes meanwhile is best made in a folder the command has not looked in yet.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// The arguments the process of /proc/<pid> `entry` runs with, each ended by a NUL; "" when it
// has ended meanwhile (reading then fails).
inline std::string command_line_of(const std::filesystem::path& entry) {
  std::string line;
  const int fd = ::open((entry / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return line;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
    line.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : line;
}

// Whether a process of this machine runs with exactly the arguments `argv`.
inline bool process_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& arg : argv)
    wanted += arg + '\0';
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec))
    if (command_line_of(entry.path()) == wanted) return true;
  return false;
}

// Runs `command` in the project `root` as `options` say; once it has begun, `meanwhile` runs
// beside it, then the command goes on and ends. The gate's file is removed afterwards.
inline ShellResult run_gated(const std::filesystem::path& root, const std::string& command,
                             const std::function<void()>& meanwhile, ShellOptions options) {
  static std::atomic<int> runs{0};
  const std::string marker =
      "vilmep-gate-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  const std::vector<std::string> gate = {"sh", "-c", "until grep -q go .gate; do sleep 0.02; done",
                                         marker};
  const std::string waiting =
      gate[0] + " " + gate[1] + " '" + gate[2] + "' " + gate[3] + " && { " + command + "; }";
  write_file(root / ".gate", "wait\n");
  ShellResult result = aio::run([](std::string line, std::filesystem::path project,
                                   std::vector<std::string> gate, std::function<void()> meanwhile,
                                   ShellOptions options) -> aio::Awaitable<ShellResult> {
    auto task = aio::spawn(run_shell_command(line, options));
    const test_support::Wait patient{};
    auto started = [&gate] { return process_running(gate); };
    const bool began = co_await test_support::co_eventually(started, patient);
    EXPECT_TRUE(began) << "the command never began";
    meanwhile();
    write_file(project / ".gate", "go\n");
    co_return co_await task;
  }(waiting, root, gate, meanwhile, options));
  std::filesystem::remove(root / ".gate");
  return result;
}

}  // namespace vilmep::testing
