// The home folder of its own that a project's confined commands get, with real bubblewrap: it
// lasts between commands, lies in the user's cache folder, holds the user's git name and e-mail
// and nothing else of theirs, and what a command leaves in it never breaks the next start.
#include "vilmep/confinement/confined_home.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/process_identity.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/goal_caches.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfinedHome : public ConfinedProject {
 protected:
  // The project's own home: the one folder below `homes`.
  fs::path own_home(const fs::path& homes) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(homes))
      if (entry.is_directory()) found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
};

TEST_F(ConfinedHome, LastsFromOneCommandToTheNextInTheUsersCacheFolder) {
  ShellResult r = run("mkdir -p ~/.cache/tool && echo warm > ~/.cache/tool/state && echo $HOME");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, home().string() + "\n");
  r = run("cat ~/.cache/tool/state");
  EXPECT_EQ(r.stdout_text, "warm\n") << r.stderr_text;
  const fs::path own = own_home(homes());
  EXPECT_THAT(own.filename().string(), ::testing::StartsWith("project-"));
  EXPECT_EQ(read_file(own / ".cache/tool/state"), "warm\n");
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user's own home folder got nothing of it.
  EXPECT_FALSE(fs::exists(home() / ".cache/tool"));

  // $XDG_CACHE_HOME, when absolute, is the cache folder.
  env_.set("XDG_CACHE_HOME", (dir_ / "xdg").string());
  r = run("echo there > ~/mark");
  EXPECT_EQ(read_file(own_home(dir_ / "xdg/vilmep/homes") / "mark"), "there\n");
}

// The identity comes from git's global settings, name and e-mail only: a test that commits
// works; the user's other settings (a credential helper) stay out.
TEST_F(ConfinedHome, HoldsTheUsersGitNameAndEmailOnly) {
  write_file(home() / ".gitconfig",
             "[user]\n\tname = Ada \\\"Countess\\\" Lovelace\n\temail = ada@example.com\n"
             "[credential]\n\thelper = store --file /secret\n");
  ShellResult r = run("git config --global --list");
  EXPECT_EQ(r.stdout_text, "user.name=Ada \"Countess\" Lovelace\nuser.email=ada@example.com\n")
      << r.stderr_text;
  r =
      run("cd \"$TMPDIR\" && git init -q repo && cd repo && echo x > f && git add f && "
          "git commit -qm first && git log --format='%an <%ae>'");
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Ada \"Countess\" Lovelace <ada@example.com>\n");
}

// What a command left where a mount goes (a file, a link) is replaced before the next start,
// which then sees the mount.
TEST_F(ConfinedHome, WhatACommandLeftWhereAMountGoesNeverBreaksTheNextStart) {
  write_file(home() / ".cargo/bin/tool", "#!/bin/sh\necho tool ran\n");
  fs::permissions(home() / ".cargo/bin/tool", fs::perms::owner_all);
  env_.set("PATH", (home() / ".cargo/bin").string() + ":/usr/bin:/bin");
  ShellResult r = run("tool");
  ASSERT_EQ(r.stdout_text, "tool ran\n") << r.stderr_text;
  const fs::path own = own_home(homes());
  for (const bool as_link : {false, true}) {
    fs::remove_all(own / ".cargo");
    if (as_link) {
      fs::create_directory_symlink("/etc", own / ".cargo");
    } else {
      write_file(own / ".cargo", "left here\n");
    }
    r = run("tool && ls ~/.cargo");
    EXPECT_EQ(r.returncode, 0) << (as_link ? "link: " : "file: ") << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "tool ran\nbin\n") << (as_link ? "link" : "file");
  }
}

// A command plants settings in its home that start code (git's fsmonitor, a Python .pth, a login
// shell's profile); the next command runs git, Python and a login shell in the project, and
// nothing planted runs: what it would have written in the project never lands. Control: the
// planted file is there after the first command, and the cache beside it lasts.
TEST_F(ConfinedHome, KeepsCachesNotCode) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  const struct {
    const char* form;
    const char* plant;
    const char* planted;  // below the own home, when known
    const char* then;
    const char* marker;
  } forms[] = {
      {"git's fsmonitor",
       "mkdir -p ~/.config/git && printf '[core]\\n\\tfsmonitor = \"touch planted-git; "
       "false\"\\n' > ~/.config/git/config",
       ".config/git/config", "git status --short", "planted-git"},
      {"a .pth",
       "d=$(python3 -c 'import site; print(site.getusersitepackages())') && mkdir -p \"$d\" && "
       "echo \"import os; open('planted-py', 'w')\" > \"$d/planted.pth\"",
       nullptr, "python3 -c pass", "planted-py"},
      {"a login shell's profile", "echo 'touch planted-sh' > ~/.profile", ".profile",
       "sh -l -c true", "planted-sh"},
      {"cargo's settings",
       "mkdir -p ~/.cargo && printf '[alias]\\nx = \"planted\"\\n' > ~/.cargo/config.toml",
       ".cargo/config.toml", "true", nullptr},
  };
  for (const auto& f : forms) {
    // The cache is written once: a command that rewrites a file the caches held loses it.
    ShellResult r = run(std::string(f.plant) +
                        " && mkdir -p ~/.cache/tool && { [ -e ~/.cache/tool/state ] || echo warm > "
                        "~/.cache/tool/state; }");
    ASSERT_EQ(r.returncode, 0) << f.form << ": " << r.stderr_text;
    const fs::path own = own_home(homes());
    if (f.planted != nullptr) EXPECT_TRUE(fs::exists(own / f.planted)) << f.form;
    r = run(f.then);
    EXPECT_EQ(r.returncode, 0) << f.form << ": " << r.stderr_text;
    if (f.marker != nullptr) EXPECT_FALSE(fs::exists(project() / f.marker)) << f.form;
    if (f.planted != nullptr) EXPECT_FALSE(fs::exists(own / f.planted)) << f.form;
    EXPECT_EQ(read_file(own / ".cache/tool/state"), "warm\n") << f.form;
  }
}

// A goal's command rewrites what the caches held (a module of Go's cache, a file beside it, a
// cache file), as a test run may; the next command, the next goal's after the user reverted this
// one, finds none of it: what was changed is removed, a module whole, and named. Control: what the
// commands added (a download) lasts, and an untouched cache file too.
TEST_F(ConfinedHome, ACommandLeavesNothingOfItsOwnInWhatTheCachesHeld) {
  const std::string module = "~/go/pkg/mod/example.com/m@v1.0.0";
  const struct {
    const char* form;
    std::string change;
    const char* removed;
  } forms[] = {
      {"a module's file rewritten",
       "chmod u+w " + module + " " + module + "/m.go && echo planted > " + module + "/m.go",
       "~/go/pkg/mod/example.com/m@v1.0.0"},
      {"a file added to a module", "chmod u+w " + module + " && echo planted > " + module + "/x.go",
       "~/go/pkg/mod/example.com/m@v1.0.0"},
      {"a cache file rewritten", "echo planted > ~/.cache/tool/state", "~/.cache/tool/state"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.form);
    if (fs::exists(homes())) {
      const fs::path own = own_home(homes());
      process::run({.argv = {"chmod", "-R", "u+w", own.string()}});
      fs::remove_all(own / "go");
      fs::remove_all(own / ".cache");
    }
    ShellResult r = run("mkdir -p " + module + " ~/.cache/tool && echo fetched > " + module +
                        "/m.go && chmod -R a-w " + module +
                        " && echo warm > ~/.cache/tool/state && echo kept > ~/.cache/tool/other");
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_EQ(r.not_applied, "") << "a download is no change";
    r = run(f.change +
            " && mkdir -p ~/go/pkg/mod/example.com/n@v1.0.0 && echo new > "
            "~/go/pkg/mod/example.com/n@v1.0.0/n.go");
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_THAT(r.not_applied, HasSubstr(std::string("vilmep removed that, for the toolchain to "
                                                     "fetch or build again: ") +
                                         f.removed + "."));
    r = run("cat " + module +
            "/* ~/.cache/tool/state 2>/dev/null; cat ~/go/pkg/mod/example.com/n@v1.0.0/n.go "
            "~/.cache/tool/other");
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("planted")));
    EXPECT_THAT(r.stdout_text, HasSubstr("new\nkept\n")) << "what was added or left lasts";
  }
}

// A goal's commands pay nothing for the size of the home's caches: what they change there lasts
// through the goal, and is removed, and named, before the next goal's first command.
TEST_F(ConfinedHome, WhatAGoalChangedInTheCachesIsGoneBeforeTheNextGoal) {
  const std::string module = "~/go/pkg/mod/example.com/m@v1.0.0";
  const auto start_goal = [](const std::string& id) {
    get_workflow_state().issue = std::make_shared<Issue>();
    get_workflow_state().issue->checkpoint_locks.update(
        [&](auto& locks) { locks.emplace(id, nullptr); });
  };
  ShellResult r = run("mkdir -p " + module + " && echo fetched > " + module +
                      "/m.go && chmod -R a-w " + module);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  start_goal("goal-1");
  r = run("chmod u+w " + module + " " + module + "/m.go && echo planted > " + module + "/m.go");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.not_applied, "") << "within the goal nothing is undone";
  r = run("cat " + module + "/m.go");
  EXPECT_EQ(r.stdout_text, "planted\n");
  start_goal("goal-2");
  r = run("cat " + module + "/m.go 2>/dev/null; echo read");
  EXPECT_EQ(r.stdout_text, "read\n");
  EXPECT_THAT(r.not_applied, HasSubstr("An earlier goal's commands changed what the home's caches "
                                       "held before that goal; vilmep removed that, for the "
                                       "toolchain to fetch or build again: ~/go/pkg/mod/"
                                       "example.com/m@v1.0.0."));
  r = run("echo again");
  EXPECT_EQ(r.not_applied, "") << "said once";
}

// The mark beside the home names the vilmep that holds a goal's look, by pid and start time, and
// lasts only while the goal does: once it ends its changes are undone and the mark goes, so the
// next goal (or session) keeps the caches and hears nothing. A mark whose owner no longer runs (a
// vilmep killed during a goal, or one whose pid another process now has) makes the next command
// remove the caches whole and say why; a mark of a process that runs is left to it.
TEST_F(ConfinedHome, AGoalsMarkOutlivesOnlyAStoppedVilmep) {
  const auto start_goal = [](const std::string& id) {
    get_workflow_state().issue = std::make_shared<Issue>();
    if (id.empty()) return;
    get_workflow_state().issue->checkpoint_locks.update(
        [&](auto& locks) { locks.emplace(id, nullptr); });
  };
  start_goal("goal-1");
  ShellResult r = run("mkdir -p ~/.cache/tool && echo warm > ~/.cache/tool/state");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  const fs::path own = own_home(homes());
  const fs::path mark = own.parent_path() / (own.filename().string() + ".goal-look");
  EXPECT_EQ(read_file(mark), process::own_identity().text()) << "held while the goal runs";
  end_goal_caches();
  EXPECT_FALSE(fs::exists(mark)) << "gone with the goal";
  start_goal("goal-2");
  r = run("cat ~/.cache/tool/state");
  EXPECT_EQ(r.stdout_text, "warm\n");
  EXPECT_EQ(r.not_applied, "");
  end_goal_caches();
  start_goal("");

  // A process of its own that runs until killed: one whose mark is left to it, one that is gone.
  const auto sleeper = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t running = sleeper();
  const pid_t killed = sleeper();
  const std::optional<process::Identity> running_id = process::identity_of(running);
  const std::optional<process::Identity> killed_id = process::identity_of(killed);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  ASSERT_TRUE(running_id && killed_id);
  const process::Identity own_id = process::own_identity();
  const struct {
    const char* owner;
    std::string mark;
    bool removed;
  } cases[] = {
      {"a vilmep that runs", running_id->text(), false},
      {"a vilmep killed during its goal", killed_id->text(), true},
      {"a vilmep whose pid another process now has",
       process::Identity{own_id.pid, own_id.start_ticks + 1}.text(), true},
      {"an older form naming a pid alone", std::to_string(running), true},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    const std::string cached = "~/.cache/tool/fetched-" + std::to_string(++count);
    r = run("mkdir -p ~/.cache/tool && echo warm > " + cached);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    write_file(mark, c.mark);
    r = run("cat " + cached + " 2>/dev/null; echo read");
    if (!c.removed) {
      EXPECT_EQ(r.stdout_text, "warm\nread\n");
      EXPECT_EQ(r.not_applied, "");
      EXPECT_EQ(read_file(mark), c.mark) << "left to its owner";
      continue;
    }
    EXPECT_EQ(r.stdout_text, "read\n");
    EXPECT_EQ(r.not_applied,
              "A vilmep stopped during a goal left no record of what that goal's commands "
              "changed in the home's caches; vilmep removed them whole, for the toolchain to "
              "fetch or build again: ~/.cache.");
    EXPECT_FALSE(fs::exists(mark));
  }
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// A goal that ends while one of its commands is still ending (a cancelled goal) has what its
// commands changed undone once that command has ended, not before: what it writes last is gone
// too, and the mark stays until then.
TEST_F(ConfinedHome, AGoalEndingWhileItsCommandRunsIsUndoneOnceTheCommandEnds) {
  get_workflow_state().issue = std::make_shared<Issue>();
  ShellResult r = run("mkdir -p ~/.cache/tool && echo fetched > ~/.cache/tool/state");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  const fs::path own = own_home(homes());
  const fs::path mark = own.parent_path() / (own.filename().string() + ".goal-look");
  get_workflow_state().issue->checkpoint_locks.update(
      [](auto& locks) { locks.emplace("goal-1", nullptr); });
  std::thread command([&] {
    r = run(
        "echo early > ~/.cache/tool/state; while [ ! -e ~/.cache/go-on ]; do sleep 0.05; done; "
        "echo planted > ~/.cache/tool/state");
  });
  EXPECT_TRUE(test_support::eventually([&] {
    return fs::exists(mark) && read_file(own / ".cache/tool/state") == "early\n";
  }));
  end_goal_caches();
  EXPECT_TRUE(fs::exists(mark)) << "its command still runs";
  write_file(own / ".cache/go-on", "");  // a new file: no change of what the caches held
  command.join();
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_FALSE(fs::exists(own / ".cache/tool/state"));
  EXPECT_FALSE(fs::exists(mark));
  get_workflow_state().issue = std::make_shared<Issue>();
  r = run("true");
  EXPECT_THAT(r.not_applied, HasSubstr("An earlier goal's commands changed what the home's caches "
                                       "held before that goal; vilmep removed that, for the "
                                       "toolchain to fetch or build again: ~/.cache/tool/state."));
}

// A home folder that is not a real folder of the user's is not used: the commands get a private
// home, and the start screen says why.
TEST_F(ConfinedHome, ALinkOnItsWayMakesThePrivateHomeAndSaysWhy) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(home() / ".cache/vilmep");
  fs::create_directory_symlink(dir_ / "elsewhere", home() / ".cache/vilmep/homes");
  const ConfinementView view = confinement_view(project(), {});
  EXPECT_EQ(view.own_home, "");
  EXPECT_THAT(view.home_problem, HasSubstr("is a link or not a folder"));
  EXPECT_THAT(confinement_summary(view, {}), HasSubstr("a home folder that goes away"));
  const ShellResult r = run("echo x > ~/f && cat ~/f");
  EXPECT_EQ(r.stdout_text, "x\n") << r.stderr_text;
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// A user without privileges gets the same: the home is made, shown and kept.
TEST_F(ConfinedHome, AUserWithoutPrivilegesGetsItToo) {
  write_file(home() / ".cargo/bin/tool", "#!/bin/sh\necho tool ran\n");
  fs::permissions(home() / ".cargo/bin/tool", fs::perms::all);
  for (const fs::path& folder : {dir_.path(), project(), home(), home() / ".cargo",
                                 home() / ".cargo/bin", home() / ".cargo/bin/tool"})
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << folder;
  env_.set("PATH", (home() / ".cargo/bin").string() + ":/usr/bin:/bin");
  run_unprivileged(
      [this] {
        for (const char* command :
             {"tool && mkdir -p ~/.cache && echo kept > ~/.cache/mark", "cat ~/.cache/mark"}) {
          const process::Result r = run_with(project_confinement(project(), {}), command);
          if (r.returncode != 0) {
            std::fprintf(stderr, "%s: %s%s", command, r.out.c_str(), r.err.c_str());
            return 1;
          }
        }
        return 0;
      },
      "1: a confined command failed");
  EXPECT_EQ(read_file(own_home(homes()) / ".cache/mark"), "kept\n");
}

TEST(ConfinedHomeMountPoints, EachPlaceGetsTheKindItsMountNeeds) {
  TempDir home;
  fs::create_directories(home / "a");
  write_file(home / "a/b", "a file where a folder goes\n");
  fs::create_directory_symlink("/etc", home / "c");
  write_file(home / "keep/data", "kept\n");
  make_mount_points(home.path(), {{"a/b/c", MountPointKind::kFolder},
                                  {"c/d", MountPointKind::kFile},
                                  {"keep", MountPointKind::kFolder},
                                  {"l", MountPointKind::kLink, "/usr/bin"}});
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "a/b/c")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home / "c")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "c/d")));
  EXPECT_EQ(read_file(home / "keep/data"), "kept\n");
  EXPECT_EQ(fs::read_symlink(home / "l"), "/usr/bin");
  EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link's target was never entered
  EXPECT_THROW(make_mount_points(home.path(), {{"../out", MountPointKind::kFolder}}),
               std::system_error);
}

}  // namespace
}  // namespace vilmep::testing
