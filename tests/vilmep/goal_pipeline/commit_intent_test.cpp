#include "vilmep/goal_pipeline/commit_intent.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/git/git.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using goal_pipeline::kCommitIntentFile;
using goal_pipeline::record_commit_intent;
using goal_pipeline::resolve_commit_intent;

constexpr const char* kStopped = "\nvilmep was stopped during the goal's commit";

// A project whose goal changed a.txt and was about to commit it when the program was killed; the
// user has staged notes.txt meanwhile.
class InterruptedCommit : public ::testing::Test {
 protected:
  InterruptedCommit() {
    sandbox_.init(dir_.path());
    write_file(dir_ / "a.txt", "before\n");
    git({"add", "a.txt"});
    git({"commit", "-q", "-m", "second"});
    write_file(dir_ / "a.txt", "the goal's\n");
    write_file(dir_ / "notes.txt", "the user's\n");
    git({"add", "notes.txt"});
    parent_ = head();
  }
  std::string git(const std::vector<std::string>& args) { return sandbox_.run(dir_.path(), args); }
  std::string head() { return git({"rev-parse", "HEAD"}).substr(0, 40); }
  // The commit as the goal makes it: a.txt alone, from a scratch index, the staging area not yet
  // brought in line (where a kill cut it off).
  void commit_without_staging(const std::string& message) {
    const git::Repository repo = git::Repository::open(dir_.path());
    const git::Entries now = repo.work_tree_entries({});
    const git::Entries staged = repo.staged_entries();
    repo.commit_entries({{"a.txt", now.at("a.txt")}}, message);
    repo.stage_entries({{"a.txt", staged.at("a.txt")}});
  }

  GitSandbox sandbox_;
  TempDir dir_;
  std::string parent_;
};

TEST_F(InterruptedCommit, NoNoteSaysNothing) {
  EXPECT_EQ(resolve_commit_intent(dir_.path()), std::nullopt);
}

TEST_F(InterruptedCommit, KilledBeforeTheCommitWasMade) {
  record_commit_intent(dir_.path(), parent_, "Goal\n");
  EXPECT_EQ(resolve_commit_intent(dir_.path()),
            std::string(kStopped) +
                ", before the commit was made: the goal's changes are in your work tree, not "
                "committed.");
  EXPECT_EQ(head(), parent_);
  EXPECT_FALSE(fs::exists(dir_ / kCommitIntentFile));
  EXPECT_EQ(resolve_commit_intent(dir_.path()), std::nullopt) << "said once";
}

// Killed after the commit and before its staging: the staging area shows the commit's file as
// changed both ways ("MM"); the start brings that entry in line and leaves the user's.
TEST_F(InterruptedCommit, KilledAfterTheCommitFinishesItsStaging) {
  record_commit_intent(dir_.path(), parent_, "Goal\n");
  commit_without_staging("Goal\n");
  ASSERT_EQ(git({"status", "--porcelain", "--", "a.txt", "notes.txt"}), "MM a.txt\nA  notes.txt\n")
      << "the control";

  const std::string made = head();
  EXPECT_EQ(resolve_commit_intent(dir_.path()),
            std::string(kStopped) + ", after the commit was made (" + made.substr(0, 12) +
                "): git's staging area now shows it too.");
  EXPECT_EQ(git({"status", "--porcelain", "--", "a.txt", "notes.txt"}), "A  notes.txt\n");
  EXPECT_FALSE(fs::exists(dir_ / kCommitIntentFile));
}

TEST_F(InterruptedCommit, WhatCannotBeToldIsSaid) {
  struct Case {
    std::string name;
    std::string note;  // written as the note; empty: recorded with the parent
    std::string commit_message;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"another commit made since", "", "The user's own\n",
       ", and HEAD has moved since: whether the commit was made cannot be told (see git log)."},
      {"a damaged note", "{\"parent\": 3}", "",
       "; whether the commit was made cannot be told: its note in .vilmep is damaged."},
      {"a note that is no JSON", "{", "",
       "; whether the commit was made cannot be told: its note in .vilmep is damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.note.empty()) {
      record_commit_intent(dir_.path(), head(), "Goal\n");
    } else {
      write_file(dir_ / kCommitIntentFile, c.note);
    }
    if (!c.commit_message.empty()) commit_without_staging(c.commit_message);
    EXPECT_EQ(resolve_commit_intent(dir_.path()), std::string(kStopped) + c.said);
    EXPECT_FALSE(fs::exists(dir_ / kCommitIntentFile));
  }
}

}  // namespace
}  // namespace vilmep::testing
