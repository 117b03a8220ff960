// The work tree read through a scratch index and commits of exactly the given entries, in real
// repositories: the user's staging area is never read into a snapshot nor into a commit.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/git/git.hpp"
#include "base/process/process.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

class GitWorkTree : public ::testing::Test {
 protected:
  GitWorkTree() { sandbox_.init(dir_.path()); }
  std::string git(const std::vector<std::string>& args) { return sandbox_.run(dir_.path(), args); }
  // The blob id git gives `text`.
  std::string text_id(const std::string& text) {
    write_file(scratch_ / "blob", text);
    const std::string id = git({"hash-object", (scratch_ / "blob").string()});
    return id.substr(0, id.size() - 1);
  }
  std::vector<std::string> paths(const git::Entries& entries) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : entries)
      out.push_back(path);
    return out;
  }

  GitSandbox sandbox_;
  TempDir dir_;
  TempDir scratch_;
};

TEST_F(GitWorkTree, ReadsTheWorkTreeWithoutTouchingTheStagingArea) {
  for (const std::string ignored : {"build/\n", "build/\n.vilmep/\n"}) {
    SCOPED_TRACE(ignored);
    write_file(dir_ / ".gitignore", ignored);
    const git::Entries now = git::Repository::open(dir_.path()).work_tree_entries({".vilmep"});
    EXPECT_EQ(now.count(".gitignore"), 1u);
  }
  write_file(dir_ / ".gitignore", "build/\n");
  write_file(dir_ / "build/out.o", "binary\n");
  write_file(dir_ / ".vilmep/checkpoints/x", "copy\n");
  write_file(dir_ / "staged.txt", "staged\n");
  git({"add", "staged.txt"});
  write_file(dir_ / "staged.txt", "edited after staging\n");
  write_file(dir_ / "new file.txt", "new\n");
  write_file(dir_ / "README", "changed\n");
  const std::string staging_before = git({"ls-files", "-s"});
  const git::Repository repo = git::Repository::open(dir_.path());

  const git::Entries now = repo.work_tree_entries({".vilmep"});
  EXPECT_EQ(paths(now),
            (std::vector<std::string>{".gitignore", "README", "new file.txt", "staged.txt"}));
  EXPECT_EQ(now.at("README").id, text_id("changed\n"));
  EXPECT_EQ(now.at("staged.txt").id, text_id("edited after staging\n"));
  EXPECT_EQ(now.at("README").mode, "100644");
  EXPECT_EQ(git({"ls-files", "-s"}), staging_before);
  EXPECT_EQ(repo.staged_entries().at("staged.txt").id, text_id("staged\n"));
  EXPECT_EQ(repo.head_entries().at("README").id, text_id("readme\n"));
  EXPECT_EQ(repo.head_entries().count("staged.txt"), 0u);
  EXPECT_EQ(repo.blob_content(now.at("README").id, "README", 1024), "changed\n");
  // The staging area comes with the files, as the scratch index started from it.
  EXPECT_EQ(repo.work_tree_files({".vilmep"}).staged, repo.staged_entries());
  fs::remove(dir_ / ".git/index");
  const git::Repository::WorkTreeFiles without_index = repo.work_tree_files({".vilmep"});
  EXPECT_EQ(without_index.staged, git::Entries{});
  EXPECT_EQ(paths(without_index.files), paths(now));
}

// The ids of files named one by one are those `git add` gives them, line-end conversions
// included; a path that holds no readable file has none and the rest are still hashed.
TEST_F(GitWorkTree, HashesFilesAsStagingWouldWithoutStoringThem) {
  write_file(dir_ / ".gitattributes", "*.txt text eol=lf\n");
  write_file(dir_ / "crlf.txt", "one\r\ntwo\r\n");
  write_file(dir_ / "sub/plain", "plain\n");
  const git::Repository repo = git::Repository::open(dir_.path());
  const git::Entries staged = repo.work_tree_entries({});
  const std::vector<std::string> named = {"crlf.txt", "gone", "sub", "sub/plain"};

  const std::map<std::string, std::string> ids = repo.blob_ids(named);
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"crlf.txt", staged.at("crlf.txt").id},
                                                     {"sub/plain", staged.at("sub/plain").id}}));
  EXPECT_EQ(ids.at("crlf.txt"), text_id("one\ntwo\n"));
  EXPECT_TRUE(repo.blob_ids({}).empty());
  // Nothing reaches the object store.
  write_file(dir_ / "later.txt", "hashed only\n");
  const std::string id = repo.blob_ids({"later.txt"}).at("later.txt");
  const process::Result stored =
      process::run({.argv = {"git", "-C", dir_.path().string(), "cat-file", "-e", id}});
  EXPECT_NE(stored.returncode, 0);
}

// A failure of git's own is no path's: it throws, though its message holds the short path.
TEST_F(GitWorkTree, HashingThrowsWhatGitItselfFailsAt) {
  write_file(dir_ / "config", "a file\n");
  write_file(dir_ / "a", "another\n");
  const git::Repository repo = git::Repository::open(dir_.path());
  EXPECT_EQ(repo.blob_ids({"config", "a"}).size(), 2u);
  std::ofstream(dir_ / ".git/config", std::ios::app) << "[core\n";
  EXPECT_THROW(repo.blob_ids({"config"}), git::CommandError);
  EXPECT_THROW(repo.blob_ids({"a"}), git::CommandError);
}

TEST_F(GitWorkTree, TellsWhetherTheExecutableBitIsTrusted) {
  const git::Repository repo = git::Repository::open(dir_.path());
  EXPECT_TRUE(repo.trusts_executable_bit());
  git({"config", "core.fileMode", "false"});
  EXPECT_FALSE(repo.trusts_executable_bit());
  git({"config", "--unset", "core.fileMode"});
  EXPECT_TRUE(repo.trusts_executable_bit());
}

TEST_F(GitWorkTree, CommitsExactlyTheGivenEntriesAndLeavesWhatTheUserStaged) {
  write_file(dir_ / "sub/gone.txt", "old\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / "user.txt", "the user's own\n");
  git({"add", "user.txt"});
  write_file(dir_ / "sub/a.txt", "the goal's\n");
  write_file(dir_ / "sub/later.txt", "written after the snapshot\n");
  fs::remove(dir_ / "sub/gone.txt");
  const git::Repository repo = git::Repository::open(dir_ / "sub");
  const git::Entries now = repo.work_tree_entries({});
  write_file(dir_ / "sub/a.txt", "changed after the snapshot\n");

  repo.commit_entries({{"a.txt", now.at("a.txt")}, {"gone.txt", std::nullopt}}, "Goal\n\nBody");
  EXPECT_EQ(git({"log", "-1", "--format=%B"}), "Goal\n\nBody\n");
  EXPECT_EQ(git({"show", "--name-status", "--format=", "HEAD"}), "A\tsub/a.txt\nD\tsub/gone.txt\n");
  EXPECT_EQ(git({"show", "HEAD:sub/a.txt"}), "the goal's\n");
  // The user's staged file stays staged; the committed paths are staged as committed.
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "user.txt\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "sub"}), " M sub/a.txt\n?? sub/later.txt\n");

  // Nothing left to commit is an error, and no commit.
  EXPECT_THROW(repo.commit_entries({{"a.txt", now.at("a.txt")}}, "again"), git::CommandError);
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "3\n");
}

TEST_F(GitWorkTree, CommitsFromAFolderWhoseNameStartsWithABlank) {
  write_file(dir_ / " lead/a.txt", "the goal's\n");
  const git::Repository repo = git::Repository::open(dir_ / " lead");
  const git::Entries now = repo.work_tree_entries({});
  repo.commit_entries({{"a.txt", now.at("a.txt")}}, "Goal");
  EXPECT_EQ(git({"show", "--name-status", "--format=", "HEAD"}), "A\t lead/a.txt\n");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(GitWorkTree, AStagingAreaHeldByAnotherCommandLeavesTheCommitMade) {
  write_file(dir_ / "a.txt", "a\n");
  const git::Repository repo = git::Repository::open(dir_.path());
  const git::Entries now = repo.work_tree_entries({});
  write_file(dir_ / ".git/index.lock", "");
  EXPECT_THROW(repo.commit_entries({{"a.txt", now.at("a.txt")}}, "Goal"), git::StagingAreaError);
  EXPECT_EQ(git({"show", "HEAD:a.txt"}), "a\n");
}

// A pre-commit hook (hooks asked for) that stages every tracked change (`git add -u`) runs
// against the commit's own index: what it adds beside the given entries, inside the opened folder
// or above it, is taken out of the commit again, and the staging area is left as the user had it.
TEST_F(GitWorkTree, WhatAHookAddsBesideTheGivenEntriesIsTakenOut) {
  write_file(dir_ / "sub/user.txt", "user\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / ".git/hooks/pre-commit", "#!/bin/sh\ngit add -u\n");
  fs::permissions(dir_ / ".git/hooks/pre-commit", fs::perms::owner_all);
  write_file(dir_ / "README", "the user's edit above the folder\n");
  write_file(dir_ / "sub/user.txt", "the user's edit\n");
  write_file(dir_ / "sub/a.txt", "the goal's\n");
  const git::Repository repo = git::Repository::open(dir_ / "sub", {}, {.run_hooks = true});
  const git::Entries now = repo.work_tree_entries({});

  const git::HookChanges hooked = repo.commit_entries({{"a.txt", now.at("a.txt")}}, "Goal\n");
  EXPECT_EQ(hooked, (git::HookChanges{{}, {"README", "sub/user.txt"}}));
  EXPECT_EQ(git({"show", "--name-status", "--format=", "HEAD"}), "A\tsub/a.txt\n");
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Goal\n");
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "3\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(git({"status", "--porcelain"}), " M README\n M sub/user.txt\n");
}

}  // namespace
}  // namespace vilmep::testing
