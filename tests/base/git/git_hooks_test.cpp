// The program's own git runs nothing the work tree holds: no hook unless the caller asks, wherever
// the hook's code lives, and never a nested repository's settings (its filters). Each case has its
// control: git run as a user runs it, and its commit, killed with its caller, is not made.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/background_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kHooks[] = {"pre-commit",  "prepare-commit-msg",    "commit-msg",
                                  "post-commit", "reference-transaction", "post-index-change"};

// A repository in a folder of its own; programs that run note themselves in `marker`, beside it.
struct HookedRepo {
  HookedRepo() {
    fs::create_directories(root);
    sandbox.init(root);
  }
  // An executable script at `at` that notes its start in `marker`.
  void write_noting_script(const fs::path& at) const {
    write_file(at, "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\n");
    fs::permissions(at, fs::perms::owner_all);
  }
  // git as a user runs it, without the program's settings; fails the test when git fails.
  void plain_git(const std::vector<std::string>& args) { sandbox.run(root, args); }

  GitSandbox sandbox;
  TempDir dir;
  fs::path root = dir / "repo";
  fs::path marker = dir / "ran";
};

// Stages, commits the staging area and commits exactly one entry, as the program does.
void commit_as_the_program(const HookedRepo& r, git::OpenOptions options, const std::string& text) {
  const git::Repository repo = git::Repository::open(r.root, {}, options);
  write_file(r.root / "a.txt", text + " staged\n");
  repo.add({"a.txt"});
  repo.commit(text + " staged");
  write_file(r.root / "b.txt", text + " exact\n");
  const git::Entries now = repo.work_tree_entries({});
  repo.commit_entries({{"b.txt", now.at("b.txt")}}, text + " exact");
}

TEST(GitHooks, NoHookRunsUnlessAskedWhereverItsCodeLives) {
  struct Case {
    std::string name;
    void (*lay_out)(HookedRepo&);
  };
  const std::vector<Case> cases = {
      {"hooks linked to a work tree file, which a command may rewrite",
       [](HookedRepo& r) {
         r.write_noting_script(r.root / "tools/hook.sh");
         for (const char* hook : kHooks)
           fs::create_symlink(r.root / "tools/hook.sh", r.root / ".git/hooks" / hook);
       }},
      {"the hooks folder a link to a work tree folder",
       [](HookedRepo& r) {
         for (const char* hook : kHooks)
           r.write_noting_script(r.root / "tools/hooks" / hook);
         fs::remove_all(r.root / ".git/hooks");
         fs::create_directory_symlink(r.root / "tools/hooks", r.root / ".git/hooks");
       }},
      {"the pre-commit framework's hook, which runs what its work tree file says",
       [](HookedRepo& r) {
         write_file(
             r.root / ".pre-commit-config.yaml",
             "repos:\n- repo: local\n  hooks:\n  - id: note\n    entry: echo framework >> '" +
                 r.marker.string() + "'\n");
         write_file(r.root / ".git/hooks/pre-commit",
                    "#!/bin/sh\nsh -c \"$(sed -n 's/^ *entry: //p' .pre-commit-config.yaml)\"\n");
         fs::permissions(r.root / ".git/hooks/pre-commit", fs::perms::owner_all);
       }},
      {"core.hooksPath naming a work tree folder",
       [](HookedRepo& r) {
         for (const char* hook : kHooks)
           r.write_noting_script(r.root / ".husky" / hook);
         r.plain_git({"config", "core.hooksPath", ".husky"});
       }},
      {"core.hooksPath naming the user's own folder",
       [](HookedRepo& r) {
         for (const char* hook : kHooks)
           r.write_noting_script(r.dir / "user-hooks" / hook);
         r.plain_git({"config", "core.hooksPath", (r.dir / "user-hooks").string()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HookedRepo r;
    c.lay_out(r);
    r.plain_git({"add", "-A"});
    r.plain_git({"commit", "-q", "--allow-empty", "-m", "hooks laid out"});
    fs::remove(r.marker);

    commit_as_the_program(r, {}, "default");
    EXPECT_FALSE(fs::exists(r.marker)) << read_file(r.marker);
    EXPECT_EQ(r.sandbox.run(r.root, {"log", "-1", "--format=%s"}), "default exact\n");

    // The control: git as a user runs it.
    r.plain_git({"commit", "-q", "--allow-empty", "-m", "plain"});
    EXPECT_TRUE(fs::exists(r.marker));
    fs::remove(r.marker);

    commit_as_the_program(r, {.run_hooks = true}, "asked");
    EXPECT_TRUE(fs::exists(r.marker)) << "hooks run when asked";
  }
}

// A repository nested in the work tree with a clean filter in its own settings, which a command
// could have written there, and a file of it changed as the filter must read it.
struct NestedRepo {
  explicit NestedRepo(HookedRepo& outer, const std::string& path) : at(outer.root / path) {
    fs::create_directories(at);
    outer.sandbox.init(at);
    outer.write_noting_script(outer.dir / "filter");
    write_file(at / ".gitattributes", "* filter=evil\n");
    outer.sandbox.run(at, {"config", "filter.evil.clean", (outer.dir / "filter").string()});
    outer.sandbox.run(at, {"add", ".gitattributes"});
    outer.sandbox.run(at, {"commit", "-q", "-m", "attributes"});
    fs::remove(outer.marker);
  }
  // Rewrites README with other bytes of the same length, later: git must read it to compare.
  void change_a_file() const {
    write_file(at / "README", "README\n");
    fs::last_write_time(at / "README", fs::file_time_type::clock::now() + 10s);
  }
  fs::path at;
};

TEST(GitNested, TheWorkTreeIsReadWithoutEnteringASubmodule) {
  HookedRepo r;
  const NestedRepo nested(r, "vendor/lib");
  r.plain_git({"add", "vendor/lib"});  // a submodule whose repository lies in the work tree
  r.plain_git({"commit", "-q", "-m", "add lib"});
  const std::string committed = r.sandbox.run(r.root, {"rev-parse", "HEAD:vendor/lib"});
  nested.change_a_file();
  write_file(r.root / "outer.txt", "outer\n");

  const git::Repository repo = git::Repository::open(r.root);
  const git::Repository::WorkTreeFiles found = repo.work_tree_files({});
  EXPECT_FALSE(fs::exists(r.marker)) << "the submodule's filter ran";
  EXPECT_EQ(found.nested, std::vector<std::string>{"vendor/lib"});
  ASSERT_TRUE(found.files.contains("vendor/lib"));
  EXPECT_EQ(found.files.at("vendor/lib"), (git::Entry{"160000", committed.substr(0, 40)}));
  EXPECT_TRUE(found.files.contains("outer.txt"));
  EXPECT_FALSE(repo.has_staged_changes());
  EXPECT_FALSE(fs::exists(r.marker));

  // The control: git as a user runs it.
  r.plain_git({"add", "-A"});
  EXPECT_TRUE(fs::exists(r.marker));
}

TEST(GitNested, RepositoriesNestedInTheWorkTreeAreNamedAndLeftOut) {
  HookedRepo r;
  const NestedRepo made(r, "made");
  made.change_a_file();
  fs::create_directories(r.root / "deep/unborn");
  r.sandbox.run(r.root / "deep/unborn", {"init", "-q"});
  write_file(r.root / "deep/unborn/x.txt", "x\n");
  write_file(r.root / "deep/plain.txt", "plain\n");

  const git::Repository::WorkTreeFiles found = git::Repository::open(r.root).work_tree_files({});
  EXPECT_FALSE(fs::exists(r.marker));
  EXPECT_EQ(found.nested, (std::vector<std::string>{"deep/unborn", "made"}));
  EXPECT_EQ(found.files.count("made"), 0u);
  EXPECT_EQ(found.files.count("deep/unborn"), 0u);
  EXPECT_EQ(found.files.count("deep/unborn/x.txt"), 0u);
  EXPECT_TRUE(found.files.contains("deep/plain.txt"));

  // The control: git as a user refuses the repository without a commit.
  const process::Result plain = process::run({.argv = {"git", "-C", r.root.string(), "add", "-A"}});
  EXPECT_EQ(plain.returncode, 128) << plain.err;
}

// Killed during its commit, the program's git and the hook it runs end with it: no commit is
// made behind its back. The control is the same commit by plain git, which goes on.
TEST(GitHooks, ACommitKilledWithItsCallerIsNotMade) {
  HookedRepo r;
  const fs::path pids = r.dir / "pids";
  const fs::path pause = r.dir / "pause";
  // Notes its own pid and git's, then waits as long as `pause` says.
  write_file(r.root / ".git/hooks/pre-commit", "#!/bin/sh\necho $$ $PPID > '" + pids.string() +
                                                   "'\nsleep $(cat '" + pause.string() + "')\n");
  fs::permissions(r.root / ".git/hooks/pre-commit", fs::perms::owner_all);
  const std::string head = r.sandbox.run(r.root, {"rev-parse", "HEAD"});
  // The pids the hook noted, once it has.
  const auto noted = [&] {
    std::vector<pid_t> found;
    EXPECT_TRUE(test_support::eventually([&] {
      std::ifstream in(pids);
      found.clear();
      for (pid_t pid; in >> pid;)
        found.push_back(pid);
      return found.size() == 2;
    }));
    return found;
  };

  write_file(pause, "300");
  write_file(r.root / "a.txt", "a\n");
  {
    test_support::BackgroundProcess caller(
        {VILMEP_GUARDED_RUN, "commit", r.root.string(), "a.txt", "killed"});
    const std::vector<pid_t> hook_and_git = noted();
    ::kill(caller.pid(), SIGKILL);
    for (pid_t pid : hook_and_git)
      EXPECT_TRUE(test_support::dies_within(pid, 60s)) << pid << " outlived the program";
  }
  EXPECT_EQ(r.sandbox.run(r.root, {"rev-parse", "HEAD"}), head);

  // The control: git started as a plain child goes on once its caller is gone.
  fs::remove(pids);
  write_file(pause, "2");
  write_file(r.root / "README", "changed\n");
  test_support::BackgroundProcess plain({VILMEP_GUARDED_RUN, "run", "free", "git", "-C",
                                         r.root.string(), "commit", "-q", "-m", "plain", "--",
                                         "README"});
  noted();
  ::kill(plain.pid(), SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] {
    return r.sandbox.run(r.root, {"rev-parse", "HEAD"}) != head;
  }));
}

}  // namespace
}  // namespace vilmep::testing
