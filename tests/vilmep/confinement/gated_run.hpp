// A confined command held at a gate, so that a test can act beside it as the user would: the
// command marks that it began, waits until the project's .gate says "go", then runs.
//
//   ShellResult r = run_gated(root, "echo b > a", [&] { write_file(root / "a", "mine\n"); },
//                             {.timeout = 60s, .origin = CommandOrigin::kModel});
//
// It waits for a word in a file that exists from the start: an overlay does not promise to show
// entries made in its lower folder after it looked there, but it reads the lower file itself.
// What the test makes meanwhile is best made in a folder the command has not looked in yet.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// Whether a confined command of the project `root` has written `started` into its overlay's
// upper folder.
inline bool command_started(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& run : std::filesystem::directory_iterator(root / ".vilmep/runs", ec))
    if (std::filesystem::exists(run.path() / "upper/started")) return true;
  return false;
}

// Runs `command` in the project `root` as `options` say; once it has begun, `meanwhile` runs
// beside it, then the command goes on and ends. The gate's files are removed afterwards.
inline ShellResult run_gated(const std::filesystem::path& root, const std::string& command,
                             const std::function<void()>& meanwhile, ShellOptions options) {
  const std::string waiting =
      "echo > started && until grep -q go .gate; do sleep 0.02; done && { " + command + "; }";
  write_file(root / ".gate", "wait\n");
  ShellResult result =
      aio::run([](std::string line, std::filesystem::path project, std::function<void()> meanwhile,
                  ShellOptions options) -> aio::Awaitable<ShellResult> {
        auto task = aio::spawn(run_shell_command(line, options));
        const test_support::Wait patient{};
        auto started = [project] { return command_started(project); };
        const bool began = co_await test_support::co_eventually(started, patient);
        EXPECT_TRUE(began) << "the command never began";
        meanwhile();
        write_file(project / ".gate", "go\n");
        co_return co_await task;
      }(waiting, root, meanwhile, options));
  std::filesystem::remove(root / ".gate");
  std::filesystem::remove(root / "started");
  return result;
}

}  // namespace vilmep::testing
