#include "base/process/process.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

process::Result sh(const std::string& command, process::Limits limits = {}) {
  return process::run({.argv = process::shell_argv(command)}, limits);
}

using test_support::is_dead;

TEST(ProcessRun, CapturesBothStreamsAndTheReturnCode) {
  struct Case {
    std::string command;
    std::string out, err;
    int returncode;
  } cases[] = {
      {"echo hi; echo oops >&2", "hi\n", "oops\n", 0},
      {"printf 'a\\0b'; exit 3", std::string("a\0b", 3), "", 3},
      {"kill -TERM $$", "", "", -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    process::Result r = sh(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.returncode, c.returncode);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ProcessRun, MissingProgramIsASpawnError) {
  try {
    process::run({.argv = {"vilmep-no-such-program-xyz"}});
    FAIL() << "started";
  } catch (const process::SpawnError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("vilmep-no-such-program-xyz"), std::string::npos);
  }
  EXPECT_THROW(process::run({.argv = {"/bin/true"}, .cwd = "/no/such/dir"}), process::SpawnError);
}

TEST(ProcessRun, LargeOutputOnBothStreamsNeverBlocksAndIsCapped) {
  // 4 MiB on each stream, written in alternation: a reader of one stream at a time would block.
  process::Result r =
      sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; "
         "head -c 65536 /dev/zero >&2; i=$((i+1)); done",
         {.timeout = 60s, .max_output_bytes = 1 << 20});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err.size(), 1u << 20);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_TRUE(r.err_truncated);
}

TEST(ProcessRun, InputReachesTheChildWhileItsOutputIsRead) {
  // 1 MiB through cat fills both pipes many times over: only interleaved writes and reads end.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 997)
    input[i] = '\n';
  struct Case {
    std::string command;
    std::string out;
    int returncode;
  } cases[] = {
      {"cat; echo done", input + "done\n", 0},
      {"head -c 3; exit 4", input.substr(0, 3), 4},  // stops reading: the rest is dropped
      {"exec 0<&-; echo closed", "closed\n", 0},
  };
  for (const auto& c : cases) {
    process::Result r = process::run(
        {.argv = process::shell_argv(c.command), .in = process::Stdio::kPipe, .input = input});
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.returncode, c.returncode) << c.command;
  }
}

TEST(ProcessRun, TimeOutKillsATreeThatIgnoresSigterm) {
  auto started = std::chrono::steady_clock::now();
  process::Result r = sh("trap '' TERM; sleep 100 & echo $!; sleep 100; wait", {.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t background = std::stoi(r.out);
  EXPECT_TRUE(test_support::eventually([background] { return is_dead(background); }));
}

TEST(ProcessRun, StopRequestKillsTheTreeAtOnce) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  process::Result r = process::run({.argv = process::shell_argv("sleep 100 & echo $!; wait")}, {},
                                   stop.get_token());
  stopper.join();
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t background = std::stoi(r.out);
  EXPECT_TRUE(test_support::eventually([background] { return is_dead(background); }));
}

TEST(ProcessRun, ChildGetsItsEnvironmentFolderAndOnlyThreeDescriptors) {
  fs::path dir = fs::temp_directory_path();
  process::Result r = process::run({.argv = process::shell_argv("pwd; echo $A-$B; ls /proc/$$/fd"),
                                    .cwd = dir.string(),
                                    .env_set = {{"A", "1"}},
                                    .env_unset = {"B"}});
  std::istringstream lines(r.out);
  std::string pwd, env, fds, fd;
  std::getline(lines, pwd);
  std::getline(lines, env);
  while (lines >> fd)
    fds += fd + " ";
  EXPECT_EQ(fs::canonical(pwd), fs::canonical(dir));
  EXPECT_EQ(env, "1-");
  EXPECT_EQ(fds, "0 1 2 ") << "descriptors leaked into the child";
}

TEST(ProcessChild, LinesRoundTripThroughAPipedPeer) {
  aio::run([]() -> aio::Awaitable<void> {
    auto child = process::Child::spawn({.argv = {"cat"}, .in = process::Stdio::kPipe});
    process::LineReader lines;
    co_await child.write("first\nsecond\npartial");
    EXPECT_EQ(co_await lines.next_line(child), "first");
    EXPECT_EQ(co_await lines.next_line(child), "second");
    child.close_stdin();
    EXPECT_EQ(co_await lines.next_line(child), "partial");
    EXPECT_EQ(co_await lines.next_line(child), std::nullopt);
    EXPECT_EQ(co_await child.wait(), 0);
  }());
}

TEST(ProcessChild, KillTreeEndsTheChildAndWaitReportsTheSignal) {
  aio::run([]() -> aio::Awaitable<void> {
    auto child = process::Child::spawn({.argv = process::shell_argv("trap '' TERM; sleep 100")});
    child.kill_tree();
    EXPECT_EQ(co_await child.wait(), -SIGKILL);
    EXPECT_EQ(child.poll(), -SIGKILL);
    EXPECT_THROW(co_await child.write("x"), std::system_error);  // stdin was never piped
  }());
}

TEST(ProcessChild, DescendantsListsParentsBeforeTheirChildren) {
  aio::run([]() -> aio::Awaitable<void> {
    auto child =
        process::Child::spawn({.argv = process::shell_argv("sh -c 'sleep 100; :' & wait")});
    std::vector<pid_t> below;
    auto both_started = [&] {
      below = process::descendants(child.pid());
      return below.size() >= 2;
    };
    co_await test_support::co_eventually(both_started);
    EXPECT_EQ(below.size(), 2u);
    if (below.size() == 2) {
      EXPECT_EQ(process::descendants(below[0]), std::vector<pid_t>{below[1]});
    }
    EXPECT_TRUE(process::descendants(-1).empty());
    child.kill_tree();
    co_await child.wait();
  }());
}

TEST(ProcessChild, CancelledWaitReturnsAtOnceAndDestructionReapsTheChild) {
  pid_t pid = 0;
  aio::run([&]() -> aio::Awaitable<void> {
    auto child = process::Child::spawn({.argv = {"sleep", "100"}});
    pid = child.pid();
    auto waiter = aio::spawn(
        [](process::Child& c) -> aio::Awaitable<int> { co_return co_await c.wait(); }(child));
    co_await aio::sleep(10ms);
    waiter.cancel();
    EXPECT_THROW(co_await waiter, aio::Cancelled);
    EXPECT_FALSE(child.poll().has_value());
  }());
  // The Child was destroyed while running: killed and reaped, so no zombie is left.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
