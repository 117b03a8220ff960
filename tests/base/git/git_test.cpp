#include "base/git/git.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

TEST(Git, StagesUnstagesAndCommitsTheMessageVerbatim) {
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  write_file(dir / "-n", "a file named like an option\n");
  write_file(dir / "sub/b.txt", "b\n");
  const git::Repository repo = git::Repository::open(dir / "sub");
  EXPECT_EQ(fs::canonical(repo.top()), fs::canonical(dir.path()));

  repo.add({"b.txt", "../-n"});
  repo.remove_cached({"../README", "never-tracked"});
  const std::string message = " Title \n\n    \n# not a comment\n\n\nend  ";
  repo.commit(message);

  EXPECT_EQ(sandbox.run(dir.path(), {"log", "-1", "--format=%B"}), message + "\n");
  EXPECT_EQ(sandbox.run(dir.path(), {"show", "--name-status", "--format=", "HEAD"}),
            "A\t-n\nD\tREADME\nA\tsub/b.txt\n");
  EXPECT_EQ(repo.active_branch(), "main");
  sandbox.run(dir.path(), {"checkout", "-q", "--detach"});
  EXPECT_EQ(repo.active_branch(), std::nullopt);
  EXPECT_EQ(repo.short_head() + "\n", sandbox.run(dir.path(), {"rev-parse", "--short", "HEAD"}));
}

TEST(Git, TellsWhetherTheIndexDiffersFromHead) {
  GitSandbox sandbox;
  TempDir dir;
  ASSERT_EQ(sandbox.run(dir.path(), {"init", "-q"}), "");
  const git::Repository repo = git::Repository::open(dir.path());
  EXPECT_FALSE(repo.has_staged_changes());  // unborn branch, empty index
  write_file(dir / "a.txt", "a\n");
  repo.add({"a.txt"});
  EXPECT_TRUE(repo.has_staged_changes());  // unborn branch, a staged file
  repo.commit("first");
  write_file(dir / "a.txt", "a\n");
  repo.add({"a.txt"});
  EXPECT_FALSE(repo.has_staged_changes());  // rewritten with the same bytes
  write_file(dir / "a.txt", "b\n");
  EXPECT_FALSE(repo.has_staged_changes());  // changed in the work tree only
  repo.add({"a.txt"});
  EXPECT_TRUE(repo.has_staged_changes());
}

TEST(Git, TellsWhichFilesItTracks) {
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  write_file(dir / "sub/new.txt", "n\n");
  write_file(dir / "-n", "n\n");
  const git::Repository repo = git::Repository::open(dir / "sub");
  EXPECT_TRUE(repo.tracks("../README"));
  EXPECT_FALSE(repo.tracks("new.txt"));
  EXPECT_FALSE(repo.tracks("../-n"));
  EXPECT_FALSE(repo.tracks("missing.txt"));
  repo.add({"new.txt", "../-n"});
  EXPECT_TRUE(repo.tracks("new.txt"));
  EXPECT_TRUE(repo.tracks("../-n"));
}

TEST(Git, TellsItsFailuresApart) {
  GitSandbox sandbox;
  TempDir repo_dir;
  TempDir plain;
  sandbox.init(repo_dir.path());
  const git::Repository repo = git::Repository::open(repo_dir.path());

  EXPECT_THROW(git::Repository::open(plain.path()), git::NotARepositoryError);
  EXPECT_THROW(git::Repository::open(plain / "missing"), git::CommandError);
  try {
    repo.add({"no-such-file"});
    FAIL();
  } catch (const git::CommandError& e) {
    EXPECT_EQ(e.returncode(), 128);
    EXPECT_STREQ(e.what(),
                 "git add exited with status 128: fatal: pathspec 'no-such-file' did not match any "
                 "files");
  }
  try {
    repo.commit("nothing staged");
    FAIL();
  } catch (const git::CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("git commit exited with status 1: ", 0), 0u) << e.what();
  }

  ScopedEnv env;
  env.set("PATH", plain.path().string());
  EXPECT_THROW(git::ensure_ready(), git::ExecutableError);
  write_file(plain / "git", "#!/bin/sh\necho 'git version 9'\nexit 2\n");
  fs::permissions(plain / "git", fs::perms::owner_all);
  EXPECT_THROW(git::ensure_ready(), git::LoadError);
}

// A program that notes each start in `marker`.
void write_noting_program(const fs::path& at, const fs::path& marker) {
  write_file(at, "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\n");
  fs::permissions(at, fs::perms::owner_all);
}

TEST(Git, RunsNoProgramThatTheProjectsFilesChose) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;  // "<hooks>": the hooks folder of the case, "<program>": a noting program
    std::string hooks;  // where the case's hooks folder is, relative to the sandbox
    bool runs;          // whether the program is to run
  };
  const std::vector<Case> cases = {
      {"fsmonitor", "core.fsmonitor", "<program>", "", false},
      {"hooks folder named relative to the work tree", "core.hooksPath", ".husky", "repo/.husky",
       false},
      {"hooks folder inside the project by its full path", "core.hooksPath", "<hooks>",
       "repo/tools/hooks", false},
      {"hooks folder outside the project", "core.hooksPath", "<hooks>", "user-hooks", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitSandbox sandbox;
    TempDir sandbox_dir;
    const fs::path root = sandbox_dir / "repo";
    const fs::path marker = sandbox_dir / "ran";
    fs::create_directories(root);
    sandbox.init(root);
    std::string value = c.value;
    if (!c.hooks.empty()) {
      for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-index-change",
                               "reference-transaction"})
        write_noting_program(sandbox_dir / c.hooks / hook, marker);
      if (value == "<hooks>") value = (sandbox_dir / c.hooks).string();
    }
    if (value == "<program>") {
      write_noting_program(sandbox_dir / "program", marker);
      value = (sandbox_dir / "program").string();
    }
    sandbox.run(root, {"config", c.key, value});

    write_file(root / "a.txt", "a\n");
    const git::Repository repo = git::Repository::open(root);
    repo.add({"a.txt"});
    EXPECT_TRUE(repo.has_staged_changes());
    repo.commit("add a");
    EXPECT_EQ(repo.active_branch(), "main");
    repo.short_head();
    EXPECT_EQ(fs::exists(marker), c.runs);
  }
}

}  // namespace
}  // namespace vilmep::testing
