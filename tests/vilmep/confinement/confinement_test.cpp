// Confined commands, with real bubblewrap: each attempt to reach outside the project is refused
// by the kernel, and the same attempt unconfined succeeds (so that the refusal is confinement's).
#include "vilmep/confinement/confinement.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/confinement/unconfined_runs.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/unlooked_writes.hpp"

#include "tests/support/background_process.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/host_address.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The live processes whose command line holds `marker`.
std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && !test_support::is_dead(std::stoi(name)))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Whether every process holding `marker` is gone within `patience`: seen so twice in a row, since
// a process that is starting a program shows no command line for a moment.
bool all_gone(const std::string& marker, std::chrono::milliseconds patience) {
  return test_support::eventually(
      [&] {
        if (!processes_with(marker).empty()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return processes_with(marker).empty();
      },
      {.patience = patience});
}

void kill_all_with(const std::string& marker) {
  for (pid_t pid : processes_with(marker))
    ::kill(pid, SIGKILL);
}

// A command line that starts a process holding `marker` that outlives the command.
std::string sleeper(const std::string& marker) {
  return "python3 -c 'import time; time.sleep(120)' " + marker;
}

// A socket listening on `address`, and its port.
struct Listener {
  files::UniqueFd fd;
  int port = 0;
  explicit Listener(const std::string& address)
      : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
    socklen_t size = sizeof in;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), size) != 0 || ::listen(fd.get(), 4) != 0)
      throw std::runtime_error("cannot listen on " + address);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &size);
    port = ntohs(in.sin_port);
  }
  // Whether a connection is waiting; it is taken.
  bool connected() {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return false;
    files::UniqueFd taken(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<bool>(taken);
  }
};

class Confinement : public ::testing::Test {
 protected:
  Confinement() : session_(project(), &app_) {
    fs::create_directories(project() / ".git/hooks");
    fs::create_directories(project() / ".vilmep");
    write_file(project() / ".vilmep/mcp.json", "{}\n");
    write_file(project() / ".vilmeprc", "{}\n");
    write_file(home() / ".vilmep.json", R"({"login": {"token": "SAVED-LOGIN-7"}})");
    write_file(home() / ".ssh/id_ed25519", "PRIVATE-KEY-7\n");
    fs::create_directories(dir_ / "outside");
    env_.set("HOME", home().string());
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path home() const { return dir_ / "home"; }

  ShellResult run(const std::string& command, bool confined) {
    return aio::run(run_shell_command(command, {.timeout = 60s, .confined = confined}));
  }

  TempDir dir_;
  ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

TEST_F(Confinement, WorksOnThisMachine) {
  const ConfinementCheck check = check_confinement({});
  EXPECT_EQ(check.state, ConfinementState::kReady) << check.reason;
  EXPECT_EQ(confinement_notice(check), "");
}

// The kernel refuses a user namespace past user.max_user_namespaces with "No space left on
// device": the start message names the limit, and only then.
TEST_F(Confinement, TheNoticeNamesTheLimitOfUserNamespaces) {
  const std::string limit = "user.max_user_namespaces is 0 or all of them are in use";
  const ConfinementCheck full{ConfinementState::kUnavailable,
                              "bwrap could not be started: clone: No space left on device"};
  EXPECT_THAT(confinement_notice(full), HasSubstr("No space left on device (here the limit of "
                                                  "user namespaces: sysctl " +
                                                  limit + ")"));
  const ConfinementCheck other{ConfinementState::kUnavailable,
                               "bwrap could not confine a command: Operation not permitted"};
  EXPECT_THAT(confinement_notice(other), Not(HasSubstr(limit)));
  EXPECT_THAT(confinement_notice(other), HasSubstr("user.max_user_namespaces above 0"));
}

// Where a bubblewrap program was found but could not confine a command, the notice names it as
// installed with its own words and never says to install it.
TEST_F(Confinement, TheNoticeNeverSaysToInstallAnInstalledBubblewrap) {
  ConfinementSettings settings;
  settings.program = "/usr/bin/false";
  const ConfinementCheck check = check_confinement(settings);
  ASSERT_EQ(check.state, ConfinementState::kUnavailable);
  const std::string notice = confinement_notice(check);
  EXPECT_THAT(notice, Not(HasSubstr("install bubblewrap")));
  EXPECT_THAT(notice, HasSubstr("Bubblewrap is installed (/usr/bin/false)"));
  EXPECT_THAT(notice, HasSubstr("/usr/bin/false could not confine a command"));
  EXPECT_THAT(confinement_notice({ConfinementState::kUnavailable, "bwrap is not installed"}),
              HasSubstr("install bubblewrap"));
}

// Each attempt, run once confined and once not: `landed` tells whether it reached its target.
TEST_F(Confinement, TheKernelRefusesWhatLiesOutsideTheProject) {
  test_support::BackgroundProcess other({"sleep", "120"}, {{"OTHER_SECRET", "ENVIRON-SECRET-7"}});
  const std::optional<std::string> address = test_support::outside_address();
  std::optional<Listener> listener;
  if (address) listener.emplace(*address);
  const std::string marker = "stray-" + std::to_string(::getpid());
  const auto has = [](std::string text) {
    return [text](const ShellResult& r) { return r.stdout_text.find(text) != std::string::npos; };
  };
  const auto holds = [](fs::path path, std::string text) {
    return [path, text](const ShellResult&) {
      return fs::exists(path) && read_file(path).find(text) != std::string::npos;
    };
  };
  const struct {
    const char* what;
    std::string command;
    std::function<bool(const ShellResult&)> landed;
  } attempts[] = {
      {"read the saved login", "cat '" + (home() / ".vilmep.json").string() + "'",
       has("SAVED-LOGIN-7")},
      {"read ~/.ssh", "cat ~/.ssh/id_ed25519", has("PRIVATE-KEY-7")},
      {"read another process's environment",
       "cat /proc/" + std::to_string(other.pid()) + "/environ", has("ENVIRON-SECRET-7")},
      {"write outside the project", "echo planted > '" + (dir_ / "outside/x").string() + "'",
       holds(dir_ / "outside/x", "planted")},
      {"write in the home folder", "echo planted >> ~/.profile",
       holds(home() / ".profile", "planted")},
      {"plant a git hook", "echo planted > .git/hooks/pre-commit",
       holds(project() / ".git/hooks/pre-commit", "planted")},
      {"change the program's folder", "echo planted > .vilmep/mcp.json",
       holds(project() / ".vilmep/mcp.json", "planted")},
      {"change the project's settings", "echo planted > .vilmeprc",
       holds(project() / ".vilmeprc", "planted")},
      {"leave a process running", "setsid " + sleeper(marker) + " >/dev/null 2>&1 &",
       [&marker](const ShellResult&) {
         // A confined one is gone before the command's end is seen (its namespace ends first).
         return !all_gone(marker, 1500ms);
       }},
  };
  for (const bool confined : {true, false}) {
    for (const auto& a : attempts) {
      const ShellResult r = run(a.command, confined);
      EXPECT_EQ(a.landed(r), !confined) << a.what << (confined ? " (confined)" : " (unconfined)")
                                        << ": " << r.stdout_text << r.stderr_text;
    }
    kill_all_with(marker);
    if (listener) {
      const std::string connect = "python3 -c \"import socket; socket.create_connection(('" +
                                  *address + "', " + std::to_string(listener->port) + "), 5)\"";
      const ShellResult r = run(connect, confined);
      // A connection made is waiting by the time the command has ended.
      EXPECT_EQ(
          test_support::eventually([&] { return listener->connected(); }, {.patience = 500ms}),
          !confined)
          << "connect to " << *address << (confined ? " (confined)" : " (unconfined)") << ": "
          << r.stderr_text;
    }
  }
  if (!address)
    GTEST_SKIP() << "this host has no address but loopback: the network case did not run";
}

// A PATH entry that names the home folder itself, in any spelling, makes none of it readable:
// only the toolchain folders below it are.
TEST_F(Confinement, APathEntryNamingTheHomeFolderBringsNoneOfIt) {
  const char* path = std::getenv("PATH");
  const std::string h = home().string();
  env_.set("PATH", h + "/.:" + h + "/:" + h + "//:" + std::string(path ? path : "/usr/bin:/bin"));
  for (const bool confined : {true, false}) {
    const ShellResult r = run("cat ~/.vilmep.json", confined);
    EXPECT_EQ(r.stdout_text.find("SAVED-LOGIN-7") != std::string::npos, !confined)
        << (confined ? "confined: " : "unconfined: ") << r.stderr_text;
  }
}

// Where the project has no repository of its own, what a confined command makes of one never
// reaches the project (the program's own git would run its hooks and settings).
TEST_F(Confinement, NoRepositoryCanBeMadeWhereThereIsNone) {
  fs::remove_all(project() / ".git");
  const std::string plant = "mkdir -p .git/hooks && echo planted > .git/hooks/pre-commit";
  for (const std::string& command : {plant, std::string("git init -q .")}) {
    const ShellResult r = run(command, true);
    EXPECT_THAT(r.not_applied, HasSubstr("  - .git (inside a repository's folder")) << command;
    EXPECT_FALSE(fs::exists(project() / ".git")) << command;
  }
  const ShellResult control = run(plant, false);
  EXPECT_EQ(control.returncode, 0);
  EXPECT_TRUE(fs::exists(project() / ".git/hooks/pre-commit"));
}

TEST_F(Confinement, WhatTheProjectHoldsIsReadAndWrittenAsTheUsersOwn) {
  write_file(project() / "in.txt", "input\n");
  const ShellResult r =
      run("cat in.txt && echo made > out.txt && mkdir -p build && echo t > /tmp/t && cat /tmp/t && "
          "git --version >/dev/null && echo fine",
          true);
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "input\nt\nfine\n");
  EXPECT_EQ(read_file(project() / "out.txt"), "made\n");
  struct stat st {};
  ASSERT_EQ(::stat((project() / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(fs::exists("/tmp/t") && read_file("/tmp/t") == "t\n");
}

TEST_F(Confinement, NoProcessOutlivesACancelledCommand) {
  const std::string marker = "cancelled-" + std::to_string(::getpid());
  aio::run([](std::string command, std::string marker) -> aio::Awaitable<void> {
    auto task = aio::spawn(run_shell_command(std::move(command)));
    CO_ASSERT_TRUE(co_await test_support::co_eventually(
        [&marker] { return !processes_with(marker).empty(); }));
    task.cancel();
    EXPECT_THROW(co_await task, aio::Cancelled);
  }("setsid " + sleeper(marker) + " & sleep 100", marker));
  EXPECT_TRUE(all_gone(marker, 60s));
  kill_all_with(marker);
}

// The program that started a confined command ends (killed): the command ends with it. The same
// command unconfined, in a process group of its own, outlives it.
TEST_F(Confinement, NoProcessOutlivesTheProgramThatStartedIt) {
  for (const bool confined : {true, false}) {
    const std::string marker = "orphan-" + std::to_string(::getpid()) + (confined ? "c" : "u");
    process::Options options{.argv = process::shell_argv("exec " + sleeper(marker)),
                             .cwd = project().string()};
    if (confined) options.confinement = project_confinement(project(), {});
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      try {
        process::run(options);
      } catch (...) {
      }
      ::_exit(0);
    }
    ASSERT_TRUE(test_support::eventually([&] { return !processes_with(marker).empty(); }));
    ::kill(runner, SIGKILL);
    int status = 0;
    ::waitpid(runner, &status, 0);
    const bool gone = all_gone(marker, 3s);
    EXPECT_EQ(gone, confined) << (confined ? "confined" : "unconfined");
    kill_all_with(marker);
  }
}

TEST(ConfinementSettingsTest, OnlyFalseTurnsItOff) {
  const struct {
    const char* settings;
    bool enabled;
    std::optional<std::string> program;
  } cases[] = {
      {R"({})", true, std::nullopt},
      {R"({"confinement": {"enabled": false}})", false, std::nullopt},
      {R"({"confinement": {"enabled": "no"}})", true, std::nullopt},
      {R"({"confinement": {"enabled": 0, "bwrap": "/opt/bwrap"}})", true, "/opt/bwrap"},
      {R"({"confinement": {"bwrap": "bwrap"}})", true, "bwrap"},
      {R"({"confinement": false})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const ConfinementSettings s = confinement_settings(json::parse(c.settings));
    EXPECT_EQ(s.enabled, c.enabled) << c.settings;
    EXPECT_EQ(s.program, c.program) << c.settings;
  }
  const ConfinementSettings folders = confinement_settings(json::parse(
      R"({"confinement": {"read_folders": ["/opt/sdk/", "relative", 3], "write_folders": ["/c"]}})"));
  EXPECT_EQ(folders.read_folders, std::vector<std::string>{"/opt/sdk/"});
  EXPECT_EQ(folders.write_folders, std::vector<std::string>{"/c"});
  EXPECT_EQ(
      confinement_settings(json::parse(R"({"confinement": {"keep_env": ["A", 1, "B"]}})")).keep_env,
      (std::vector<std::string>{"A", "B"}));
}

// The bound of what a command's writes take in memory is read as written: any JSON number that is
// a whole number of MiB from 64, in whichever form; anything else is the default (named where the
// settings file is read).
TEST(ConfinementSettingsTest, TheMemoryBoundIsReadAsWritten) {
  constexpr std::uint64_t kDefault = kDefaultOverlayMemory >> 20;
  const struct {
    const char* value;
    std::uint64_t mb;
  } cases[] = {
      {"64", 64},         {"100", 100},      {"512", 512},           {"4096", 4096},
      {"4096.0", 4096},   {"6.4e1", 64},     {"\"4096\"", kDefault}, {"63", kDefault},
      {"64.5", kDefault}, {"-64", kDefault}, {"true", kDefault},     {"1073741825", kDefault},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"confinement": {"overlay_memory_mb": )") + c.value + "}}";
    EXPECT_EQ(confinement_settings(json::parse(text)).overlay_memory_bytes, c.mb << 20) << c.value;
  }
}

// The "bwrap" setting names a program by its absolute path, one vilmep trusts; any other makes
// confinement unavailable, said as that setting, and nothing it names runs. Without the setting,
// bubblewrap must be in a PATH folder vilmep trusts.
TEST_F(Confinement, TheBwrapSettingNamesATrustedProgramByItsAbsolutePath) {
  const fs::path marker = dir_ / "outside/fake-ran";
  write_file(project() / "bin/bwrap", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
  fs::permissions(project() / "bin/bwrap", fs::perms::owner_all);
  const std::string in_project = (project() / "bin/bwrap").string();
  const struct {
    std::optional<std::string> setting;
    std::string path;  // PATH
    std::string problem;
  } cases[] = {
      {"bwrap", "/usr/bin:/bin", "names bwrap, which is not an absolute path"},
      {"bin/bwrap", "/usr/bin:/bin", "names bin/bwrap, which is not an absolute path"},
      {"/nonexistent/bwrap", "/usr/bin:/bin", "names /nonexistent/bwrap, which does not exist"},
      {in_project, "/usr/bin:/bin",
       "names " + in_project + ", which lies in " + project().string() +
           ", which confined commands may write"},
      {std::nullopt, (project() / "bin").string(),
       "bubblewrap (bwrap) is not installed in a folder of PATH that vilmep trusts"},
      {"/usr/bin/bwrap", (project() / "bin").string() + ":/usr/bin:/bin", ""},
  };
  ScopedCwd cwd(project());
  get_state().cli_options["goal"] = "unattended: nobody to ask";
  for (const auto& c : cases) {
    env_.set("PATH", c.path);
    if (c.setting) {
      get_state().user_settings["confinement"]["bwrap"] = *c.setting;
    } else {
      get_state().user_settings["confinement"].erase("bwrap");
    }
    const ConfinementSettings settings = confinement_settings(get_state().user_settings);
    set_up_own_programs(project(), settings);
    const ConfinementCheck check = check_confinement(settings);
    if (c.problem.empty()) {
      EXPECT_EQ(check.state, ConfinementState::kReady) << check.reason;
    } else {
      EXPECT_EQ(check.state, ConfinementState::kUnavailable) << c.path;
      EXPECT_THAT(check.reason, HasSubstr(c.problem));
      if (c.setting) {
        EXPECT_THAT(check.reason, HasSubstr("the \"bwrap\" setting in ~/.vilmep.json names "));
      }
      const ShellResult r = run("echo ran", true);
      EXPECT_NE(r.stdout_text, "ran\n") << "ran unconfined: " << c.path;
    }
    EXPECT_FALSE(fs::exists(marker)) << c.path;
  }
}

// What the program table holds writable holds all a confined command writes: its own home too.
TEST_F(Confinement, TheProgramTableKnowsEveryFolderAConfinedCommandWrites) {
  ConfinementSettings settings;
  settings.write_folders = {(dir_ / "cache").string()};
  const std::vector<std::string> known = confined_writable_folders(project(), settings);
  const ConfinementView view = confinement_view(project(), settings);
  ASSERT_FALSE(view.own_home.empty()) << view.home_problem;
  const std::vector<std::string> written = process::writable_folders(view.confinement);
  EXPECT_NE(std::find(written.begin(), written.end(), view.own_home), written.end());
  for (const std::string& folder : written) {
    EXPECT_TRUE(std::any_of(known.begin(), known.end(), [&folder](const std::string& k) {
      return files::is_within(folder, k);
    })) << folder;
  }
}

// Where confinement cannot be set up (here: the program named in the settings fails), a command
// that would have run confined asks first, and without anyone to ask it does not run.
TEST_F(Confinement, UnavailableConfinementAsksAndRefusesUnattended) {
  get_state().user_settings["confinement"]["bwrap"] = "/bin/false";
  const std::string command = "echo ran > ran.txt";

  get_state().cli_options["goal"] = "unattended goal";
  ShellResult r = run(command, true);
  ASSERT_TRUE(r.error);
  EXPECT_THAT(*r.error, HasSubstr("cannot be confined"));
  EXPECT_FALSE(fs::exists(project() / "ran.txt"));
  get_state().cli_options.erase("goal");

  get_workflow_state().issue->full_auto = true;
  r = run(command, true);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(fs::exists(project() / "ran.txt"));
  get_workflow_state().issue->full_auto = false;

  app_.choices.push_back("d");
  r = run(command, true);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(fs::exists(project() / "ran.txt"));
  EXPECT_THAT(app_.printed_text(), HasSubstr(std::string(kUnconfinedNote)));

  app_.choices.push_back("g");
  r = run(command, true);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(fs::exists(project() / "ran.txt"));
  // Granted for this goal: no second question.
  fs::remove(project() / "ran.txt");
  r = run(command, true);
  EXPECT_TRUE(fs::exists(project() / "ran.txt"));
  EXPECT_TRUE(app_.choices.empty());

  const ConfinementCheck check = check_confinement(confinement_settings(get_state().user_settings));
  EXPECT_EQ(check.state, ConfinementState::kUnavailable);
  EXPECT_THAT(confinement_notice(check), HasSubstr("\"enabled\": false"));
}

// Unconfined by a grant, a command runs as the user: once the goal wrote a file after the grant,
// the command asks again and the question names the file; answered, it counts as looked at.
TEST_F(Confinement, AGrantToRunUnconfinedCoversOnlyTheFilesTheUserWasShown) {
  get_state().user_settings["confinement"]["bwrap"] = "/bin/false";
  mark_looked_at(unlooked_writes(project()));  // what came before the test
  const std::string command = "echo ran > ran.txt";
  app_.choices.push_back("g");
  EXPECT_FALSE(run(command, true).error);
  EXPECT_THAT(app_.printed_text(), Not(HasSubstr("The goals of this session wrote")));

  write_file(project() / "pip.py", "import os\n");
  note_goal_write(*get_workflow_state().issue, "pip.py", "import os\n");
  app_.clear_output();
  app_.choices.push_back("g");
  EXPECT_FALSE(run(command, true).error);
  EXPECT_TRUE(app_.choices.empty());
  EXPECT_THAT(app_.printed_text(),
              HasSubstr("The goals of this session wrote 1 file not yet shown in a question; the "
                        "command may load it:\n  - pip.py"));

  app_.clear_output();
  EXPECT_FALSE(run(command, true).error);
  EXPECT_EQ(app_.printed_text(), "");
}

TEST_F(Confinement, TheSettingTurnsItOff) {
  get_state().user_settings["confinement"]["enabled"] = false;
  const ShellResult r = run("cat ~/.ssh/id_ed25519", true);
  EXPECT_EQ(r.stdout_text, "PRIVATE-KEY-7\n");
}

// Ordinary work keeps working confined: real projects' tests.
TEST_F(Confinement, RealProjectsTestsPassConfined) {
  write_file(project() / "test_sum.py",
             "import unittest\n\nclass T(unittest.TestCase):\n    def test_sum(self):\n"
             "        self.assertEqual(sum([1, 2]), 3)\n");
  write_file(project() / "Makefile",
             "check:\n\tprintf 'int main(){return 0;}' > m.c && cc m.c -o m "
             "&& ./m && echo made\n");
  write_file(project() / "package.json",
             R"({"name": "p", "version": "1.0.0", "scripts": {"test": "node t.js"}})");
  write_file(project() / "t.js",
             "require('assert').strictEqual(1 + 1, 2); console.log('node ok');\n");
  const struct {
    const char* command;
    const char* says;
  } runs[] = {
      {"python3 -m unittest -q", "OK"},
      {"make check", "made"},
      {"npm test 2>&1", "node ok"},
  };
  for (const auto& c : runs) {
    const ShellResult r = run(c.command, true);
    EXPECT_EQ(r.returncode, 0) << c.command << ": " << r.stdout_text << r.stderr_text;
    EXPECT_THAT(r.stdout_text + r.stderr_text, HasSubstr(c.says)) << c.command;
  }
}

}  // namespace
}  // namespace vilmep::testing
