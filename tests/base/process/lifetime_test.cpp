// A child whose lifetime is bound: it and what it started end with the caller (even killed by
// SIGKILL), and with kEndWithChild also when the child itself ends. The caller is a program of
// its own here (tests/programs/guarded_run.cpp), so that the test can kill it.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>

#include "base/process/process.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::is_dead;

// The process ids written into `file`, one a line, once there are `count` of them.
std::vector<pid_t> written_pids(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  const bool written = test_support::eventually([&] {
    pids.clear();
    std::ifstream in(file);
    for (pid_t pid; in >> pid;)
      pids.push_back(pid);
    return pids.size() >= count;
  });
  EXPECT_TRUE(written) << file;
  return pids;
}

// A shell whose own pid, and that of a sleeper in a session of its own, go into `pids`.
std::string shell_with_escaped_sleeper(const fs::path& pids) {
  const std::string file = "'" + pids.string() + "'";
  return "setsid sh -c 'echo $$ >> " + file + "; exec sleep 300' & echo $$ >> " + file +
         "; sleep 300";
}

TEST(ProcessLifetime, WhatTheChildStartedEndsWhenTheCallerIsKilled) {
  struct Case {
    const char* lifetime;
    bool ends;
  };
  for (const Case& c : {Case{"caller", true}, Case{"child", true}, Case{"free", false}}) {
    SCOPED_TRACE(c.lifetime);
    TempDir dir;
    test_support::BackgroundProcess caller({VILMEP_GUARDED_RUN, "run", c.lifetime, "/bin/sh", "-c",
                                            shell_with_escaped_sleeper(dir / "pids")});
    const std::vector<pid_t> pids = written_pids(dir / "pids", 2);
    ::kill(caller.pid(), SIGKILL);
    caller.kill();
    for (pid_t pid : pids) {
      if (c.ends) {
        EXPECT_TRUE(test_support::dies_within(pid, 30s)) << pid;
      } else {
        EXPECT_FALSE(test_support::dies_within(pid, 500ms)) << "the control: " << pid;
        ::kill(pid, SIGKILL);
      }
    }
  }
}

TEST(ProcessLifetime, WithTheChildWhatItLeftRunningEndsWithIt) {
  struct Case {
    process::Lifetime lifetime;
    bool ends;
  };
  for (const Case& c : {Case{process::Lifetime::kEndWithChild, true},
                        Case{process::Lifetime::kEndWithCaller, false}}) {
    TempDir dir;
    const std::string file = "'" + (dir / "pid").string() + "'";
    const process::Result result = process::run(
        {.argv = process::shell_argv("setsid sh -c 'echo $$ > " + file +
                                     "; exec sleep 300' >/dev/null 2>&1 & while [ ! -s " + file +
                                     " ]; do sleep 0.05; done; exit 3"),
         .lifetime = c.lifetime},
        {.timeout = 120s});
    EXPECT_EQ(result.returncode, 3);
    const pid_t left = written_pids(dir / "pid", 1).at(0);
    if (c.ends) {
      EXPECT_TRUE(is_dead(left));
    } else {
      EXPECT_FALSE(is_dead(left)) << "the control";
      ::kill(left, SIGKILL);
    }
  }
}

// What a guarded child ended by `sig`, whose default dumps core, answers: the signal, or 128 plus
// it on a kernel older than 5.16, where the guardian's own dump would end the caller too.
int core_signal_code(int sig) {
  utsname name{};
  ::uname(&name);
  int major = 0, minor = 0;
  std::sscanf(name.release, "%d.%d", &major, &minor);
  return major > 5 || (major == 5 && minor >= 16) ? -sig : 128 + sig;
}

int mapping_count() {
  std::ifstream maps("/proc/self/maps");
  int lines = 0;
  for (std::string line; std::getline(maps, line);)
    ++lines;
  return lines;
}

// The guardian is invisible to the caller: streams, return codes, failures to start and
// time-outs are the child's.
TEST(ProcessLifetime, AGuardedChildAnswersAsAnUnguardedOne) {
  struct Case {
    std::string command;
    std::string out, err;
    int returncode;
  } cases[] = {
      {"echo hi; echo oops >&2", "hi\n", "oops\n", 0},
      {"cat; exit 3", "fed\n", "", 3},
      {"kill -TERM $$", "", "", -SIGTERM},
      {"ulimit -c 0; kill -SEGV $$", "", "", core_signal_code(SIGSEGV)},
      // What `ls` was given, and the folder it reads (3): the shell itself may hold a pipe or a
      // saved stream while it runs a pipeline.
      {"ls /proc/self/fd | tr '\\n' ' '", "0 1 2 3 ", "", 0},
  };
  for (process::Lifetime lifetime : {process::Lifetime::kFree, process::Lifetime::kEndWithCaller,
                                     process::Lifetime::kEndWithChild}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command + " " + std::to_string(static_cast<int>(lifetime)));
      const process::Result r = process::run({.argv = process::shell_argv(c.command),
                                              .in = process::Stdio::kPipe,
                                              .input = "fed\n",
                                              .lifetime = lifetime});
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.returncode, c.returncode);
    }
    TempDir dir;
    write_file(dir / "notes", "not a program\n");
    fs::permissions(dir / "notes", fs::perms::owner_read | fs::perms::owner_write);
    try {
      process::run({.argv = {(dir / "notes").string()}, .lifetime = lifetime});
      ADD_FAILURE() << "a file that is not a program started";
    } catch (const process::SpawnError& e) {
      EXPECT_EQ(e.code(), EACCES);
      EXPECT_NE(std::string(e.what()).find("notes"), std::string::npos) << e.what();
    }
    const auto started = std::chrono::steady_clock::now();
    const process::Result slow =
        process::run({.argv = process::shell_argv("trap '' TERM; sleep 100"), .lifetime = lifetime},
                     {.timeout = 300ms});
    EXPECT_TRUE(slow.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

// A guardian runs on a stack of its own in the caller's memory and takes it away as it ends,
// however it ends: many guarded children leave the caller's mappings as they were.
TEST(ProcessLifetime, GuardiansLeaveNothingMappedInTheCaller) {
  const auto run_all = [] {
    for (int round = 0; round < 25; ++round) {
      for (const char* command : {"true", "exit 3", "kill -TERM $$"}) {
        process::run({.argv = process::shell_argv(command),
                      .lifetime = round % 2 == 0 ? process::Lifetime::kEndWithCaller
                                                 : process::Lifetime::kEndWithChild});
      }
      EXPECT_THROW(process::run({.argv = {"/nonexistent/program"},
                                 .lifetime = process::Lifetime::kEndWithCaller}),
                   process::SpawnError);
    }
  };
  run_all();  // the allocator and the sanitizers' own mappings settle first
  const int before = mapping_count();
  run_all();
  // 100 guardians left behind would add 400 mappings.
  EXPECT_LT(mapping_count() - before, 40);
}

}  // namespace
}  // namespace vilmep::testing
