#include "vilmep/confinement/shell_runs.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <signal.h>

#include "base/aio/aio.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SessionFixture;
using testing::TempDir;

ShellResult run(const std::string& command, ShellOptions options = {}) {
  return aio::run(run_shell_command(command, options));
}

// Running or sleeping; a killed process that nobody has reaped yet (a zombie) counts as gone.
bool process_alive(pid_t pid) {
  std::string stat;
  try {
    stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

TEST(RunShellCommand, CapturesOutputStatusAndRunsInTheProjectRoot) {
  TempDir dir;
  SessionFixture session(dir.path());
  const ShellResult r = run("pwd; echo oops >&2; printf '\\377ok'; exit 3");
  EXPECT_EQ(r.command, "pwd; echo oops >&2; printf '\\377ok'; exit 3");
  EXPECT_EQ(r.stdout_text, fs::canonical(dir.path()).string() + "\n\xEF\xBF\xBDok");
  EXPECT_EQ(r.stderr_text, "oops\n");
  EXPECT_EQ(r.returncode, 3);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(
      json::dumps_line(r.to_json()),
      json::dumps_line(json::parse(R"({"command": "pwd; echo oops >&2; printf '\\377ok'; exit 3",)"
                                   R"( "stdout": ")" +
                                   fs::canonical(dir.path()).string() +
                                   R"(\n\ufffdok", "stderr": "oops\n", "returncode": 3,)"
                                   R"( "error": null, "timed_out": false})")));
}

TEST(RunShellCommand, LargeOutputDoesNotBlock) {
  const ShellResult r = run("head -c 3000000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero >&2");
  EXPECT_EQ(r.stdout_text.size(), 3000000u);
  EXPECT_EQ(r.stderr_text.size(), 200000u);
  EXPECT_EQ(r.returncode, 0);
}

// The process ids as this host sees them: the command runs unconfined (the confined command's
// tree is checked with the confinement).
TEST(RunShellCommand, TimeOutKillsATreeThatIgnoresTerm) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  const ShellResult r = run("trap '' TERM; sh -c 'echo $$ > \"" + pid_file.string() +
                                "\"; exec sleep 30' & echo started; wait",
                            {.timeout = 500ms, .confined = false});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.error, "Command timed out after 0.5 seconds");
  EXPECT_EQ(r.stdout_text, "started\n");
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(test_support::eventually([grandchild] { return !process_alive(grandchild); }));
}

TEST(RunShellCommand, CancellingTheAwaitKillsTheCommand) {
  TempDir dir;
  SessionFixture session(dir.path());
  const std::string pid_file = (dir.path() / "pid").string();
  aio::run([](std::string pid_file) -> aio::Awaitable<void> {
    auto task =
        aio::spawn(run_shell_command("echo $$ > " + pid_file + "; sleep 100", {.confined = false}));
    auto started = [&pid_file] { return std::filesystem::exists(pid_file); };
    CO_ASSERT_TRUE(co_await test_support::co_eventually(started));
    task.cancel();
    EXPECT_THROW(co_await task, aio::Cancelled);
  }(pid_file));
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(test_support::eventually([pid] { return !process_alive(pid); }));
}

TEST(RunShellCommand, ACommandThatCannotStartReportsAnError) {
  TempDir dir;
  SessionFixture session(dir / "missing-root");
  const ShellResult r = run("true");
  EXPECT_FALSE(r.returncode);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("Failed to run command: ")) << *r.error;
}

TEST(CanonicalizeCommand, RemovesOnlyBlankDifferencesOutsideQuotes) {
  EXPECT_EQ(canonicalize_command("  ls   -la\tsrc  "), "ls -la src");
  EXPECT_EQ(canonicalize_command("echo 'a   b'  \"c   d\""), "echo 'a   b' \"c   d\"");
  EXPECT_EQ(canonicalize_command("echo a\\   b"), "echo a\\  b");
  // Quoting and line breaks change what a shell runs, so they are kept.
  EXPECT_NE(canonicalize_command("echo '$(id)'"), canonicalize_command("echo $(id)"));
  EXPECT_NE(canonicalize_command("a\nb"), canonicalize_command("a b"));
  EXPECT_EQ(canonicalize_command(" echo 'unclosed   x "), "echo 'unclosed   x");
}

TEST(DetectEnvironment, NamesTheSystemAndTheShell) {
  const Environment env = detect_environment();
  EXPECT_EQ(env.os, "Linux");
  EXPECT_EQ(env.shell, "/bin/sh");
}

}  // namespace
}  // namespace vilmep
