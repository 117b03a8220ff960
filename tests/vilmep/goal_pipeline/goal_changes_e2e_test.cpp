// What a goal changed, by its tools and the commands it ran, and what its commit holds, through
// the driver, the real runners, tools and shell, in temporary git repositories: changes made by
// shell commands, files rewritten as they were, the user's staged and uncommitted work, the
// user's edits, deletes and renames while the goal runs, another writer, what only the project's
// own commands made, a commit or a branch checkout made while the goal ran, a settings file that
// git reads, an operation in progress and the hooks of the commit.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"

#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const Printed kDone{"\nTask completed! Vil on! \U0001F918", "green"};

class GoalChanges : public GoalWorkflowTest {
 protected:
  GoalChanges() {
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\n");
    git({"add", ".gitignore"});
    git({"commit", "-q", "-m", "ignore"});
  }
  // A goal that plans `files` and makes the code writer's tool calls `writes`.
  void plan(std::vector<std::string> files, std::vector<ScriptedToolCall> writes,
            json::Json deltas) {
    models_.plan = proposal_plan(std::move(files), 1);
    models_.writes = std::move(writes);
    models_.deltas = std::move(deltas);
  }
  int commits() { return std::stoi(git({"rev-list", "--count", "HEAD"})); }
  // A shell command in the project, as the user would type it; it may fail (a merge that stops
  // at a conflict, for one).
  void sh(const std::string& command) {
    const std::string line = "cd '" + root().string() + "' && { " + command + "; } >/dev/null 2>&1";
    static_cast<void>(std::system(line.c_str()));
  }
  void commit_file(const std::string& path, const std::string& content) {
    write_file(root() / path, content);
    git({"add", path});
    git({"commit", "-q", "-m", "add " + path});
  }
  bool any_line_holds(const std::string& piece) const {
    return std::any_of(app_.printed.begin(), app_.printed.end(),
                       [&](const Printed& p) { return p.text.find(piece) != std::string::npos; });
  }
  std::string last_commit_files() { return git({"show", "--name-only", "--format=", "HEAD"}); }
  // The printed line that starts with `start`; empty when none does.
  std::string line_starting(const std::string& start) {
    for (const Printed& p : app_.printed)
      if (p.text.starts_with(start)) return p.text;
    return "";
  }
};

TEST_F(GoalChanges, AGoalWhoseOnlyChangeIsAShellCommandSucceedsAndCommitsIt) {
  plan({"NEWS.rst"}, {shell("echo News > NEWS.rst")},
       json::Json::array({delta("NEWS.rst", "Added the news.")}));
  run_goal("Add the news #full-auto #commit #yolo");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  EXPECT_TRUE(printed({"\nNEWS.rst", "blue"}));
  EXPECT_TRUE(printed(kDone));
  EXPECT_EQ(last_commit_files(), "NEWS.rst\n");
  EXPECT_EQ(git({"show", "HEAD:NEWS.rst"}), "News\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "NEWS.rst"}), "");
}

TEST_F(GoalChanges, AShellChangeBesideAToolWriteIsListedCommittedAndDescribed) {
  plan({"hello.txt"}, {save("hello.txt", "hi\n"), shell("echo formatted >> README")},
       json::Json::array({delta("hello.txt", "Added the greeting.")}));
  run_goal("Greet #full-auto #commit #yolo");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  EXPECT_TRUE(printed({"\nREADME", "blue"}));
  EXPECT_TRUE(printed({"No explanation was given for this change.", "markdown"}));
  EXPECT_EQ(last_commit_files(), "README\nhello.txt\n");
  EXPECT_THAT(
      git({"log", "-1", "--format=%B"}),
      HasSubstr("  - hello.txt\n    Added the greeting.\n\n  - README\n    No explanation"));
}

TEST_F(GoalChanges, AFileRewrittenWithTheSameBytesIsNoChange) {
  plan({"README"}, {save("README", "readme\n")},
       json::Json::array({delta("README", "Rewrote it.")}));
  const int before = commits();
  run_goal("Tidy the readme #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_TRUE(printed(
      {"\nFailed to complete goal. The model reported changes, but no file was changed.", "red"}));
  EXPECT_FALSE(printed(kDone));
  EXPECT_EQ(commits(), before);
}

TEST_F(GoalChanges, AFileTheUserStagedStaysOutOfTheGoalsCommit) {
  write_file(root() / "notes.txt", "the user's notes\n");
  git({"add", "notes.txt"});
  plan({"hello.txt"}, {save("hello.txt", "hi\n")},
       json::Json::array({delta("hello.txt", "Added the greeting.")}));
  run_goal("Greet #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  EXPECT_EQ(last_commit_files(), "hello.txt\n");
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "notes.txt\n");
}

TEST_F(GoalChanges, TheUsersUncommittedEditsAreNamedAtTheStartAndLeftOutOfTheCommit) {
  write_file(root() / "app.py", "def main():\n    pass\n");
  git({"add", "app.py"});
  git({"commit", "-q", "-m", "app"});
  write_file(root() / "app.py", "# the user's line\ndef main():\n    pass\n");
  const json::Json patch = {
      {"filepath", "app.py"}, {"old_string", "    pass"}, {"new_string", "    print('hi')"}};
  plan({"app.py", "hello.txt"}, {{"patch_file", patch}, save("hello.txt", "hi\n")},
       json::Json::array({delta("app.py", "Greets."), delta("hello.txt", "Added.")}));
  run_goal("Greet #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  EXPECT_TRUE(
      printed({"\nThese files the goal may change hold changes of yours that are not committed:\n"
               "  - app.py",
               "yellow"}));
  EXPECT_THAT(line_starting("\nLeft out of the goal's commit"),
              HasSubstr("  - app.py: it held changes of yours that were not committed"));
  EXPECT_EQ(last_commit_files(), "hello.txt\n");
  EXPECT_EQ(read_file(root() / "app.py"), "# the user's line\ndef main():\n    print('hi')\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "app.py"}), " M app.py\n");
}

TEST_F(GoalChanges, AFileThatChangedAfterTheGoalWroteItCommitsOnlyTheGoalsEdit) {
  commit_file("api.py", "api\nb\nc\nd\n");
  plan({"api.py", "hello.txt"}, {save("api.py", "goal\nb\nc\nd\n"), save("hello.txt", "hi\n")},
       json::Json::array({delta("api.py", "Wrote the api."), delta("hello.txt", "Added.")}));
  models_.meanwhile = [this](const std::string& format) {
    if (format == "GoalDeltas")
      write_file(root() / "api.py", "goal\nb\nc\nd\nthe other writer's line\n");
  };
  run_goal("Write the api #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  // The goal's edit alone is committed; the other writer's line, apart from it, stays
  // uncommitted.
  EXPECT_EQ(line_starting("\nLeft out of the goal's commit"), "");
  EXPECT_EQ(last_commit_files(), "api.py\nhello.txt\n");
  EXPECT_EQ(git({"show", "HEAD:api.py"}), "goal\nb\nc\nd\n");
  EXPECT_EQ(read_file(root() / "api.py"), "goal\nb\nc\nd\nthe other writer's line\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "api.py"}), " M api.py\n");
}

TEST_F(GoalChanges, SaysWhatHappenedToHeadWhileTheGoalRan) {
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> meanwhile;  // git commands while the model thinks
    std::string said;                                 // a line that starts so
    std::string committed;                            // the green line; empty: none
  };
  const std::vector<Case> cases = {
      {"the user's commit -am",
       {{"add", "-A"}, {"commit", "-q", "-am", "mine"}},
       "\nA commit made while the goal ran already holds its changes to:\n  - hello.txt",
       ""},
      {"a branch checkout",
       {{"checkout", "-q", "-b", "other"}},
       "\nThe branch changed while the goal ran, from 'main' to 'other'.",
       "\nChanges committed to branch 'other'."},
  };
  for (const Case& c : cases) {
    git({"checkout", "-q", "main"});
    git({"reset", "-q", "--hard", "HEAD"});
    plan({"hello.txt"}, {save("hello.txt", "hi " + c.what + "\n")},
         json::Json::array({delta("hello.txt", "Added.")}));
    models_.meanwhile = [&](const std::string& format) {
      if (format != "GoalDeltas") return;
      for (const std::vector<std::string>& command : c.meanwhile)
        git(command);
    };
    run_goal("Greet #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << c.what;
    EXPECT_EQ(line_starting(c.said), c.said) << c.what;
    if (c.committed.empty()) {
      EXPECT_EQ(git({"log", "-1", "--format=%s"}), "mine\n") << c.what;
    } else {
      EXPECT_TRUE(printed({c.committed, "green"})) << c.what;
      EXPECT_EQ(last_commit_files(), "hello.txt\n") << c.what;
    }
    EXPECT_EQ(git({"status", "--porcelain", "--", "hello.txt"}), "") << c.what;
  }
}

TEST_F(GoalChanges, AChangedGitSettingsFileIsLeftUncommittedAndNamed) {
  write_file(root() / ".gitconfig", "[core]\n\tautocrlf = false\n");
  git({"add", ".gitconfig"});
  git({"commit", "-q", "-m", "team settings"});
  git({"config", "include.path", "../.gitconfig"});
  // The file tools leave such a file to the user; a command the user allowed may change it.
  plan({".gitconfig", "hello.txt"},
       {shell("printf '[core]\\n\\tautocrlf = input\\n' > .gitconfig"), save("hello.txt", "hi\n")},
       json::Json::array({delta(".gitconfig", "Tuned git."), delta("hello.txt", "Added.")}));
  run_goal("Greet #full-auto #commit #yolo");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  // The confined command's write to it is never applied, and is named.
  EXPECT_TRUE(any_line_holds("  - .gitconfig (git reads its settings from it)"));
  EXPECT_EQ(last_commit_files(), "hello.txt\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", ".gitconfig"}), "");
}

TEST_F(GoalChanges, AFailedCommitIsNeverReportedAsSuccess) {
  write_file(root() / ".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  fs::permissions(root() / ".git/hooks/pre-commit", fs::perms::owner_all);
  get_state().user_settings = json::Json{{"git", {{"run_hooks", true}}}};  // hooks run
  plan({"hello.txt"}, {save("hello.txt", "hi\n")},
       json::Json::array({delta("hello.txt", "Added.")}));
  const int before = commits();
  run_goal("Greet #full-auto #commit");
  EXPECT_EQ(commits(), before);
  EXPECT_FALSE(printed(kDone));
  EXPECT_THAT(line_starting("\nAn error occurred while committing: "), HasSubstr("hook says no"));
  EXPECT_TRUE(printed({"\nTask completed; its changes are not committed.", "yellow"}));
}

TEST_F(GoalChanges, AFailedGoalListsAndKeepsACopyOfWhatAShellCommandChanged) {
  plan({"notes.txt"}, {shell("echo changed >> README && echo new > made.txt")},
       json::Json::array({delta("README", "Changed.")}));
  models_.failing = {"GoalDeltas"};
  run_goal("Change the readme #full-auto #yolo");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  // What the command wrote is the goal's: the failed step is undone with it.
  EXPECT_THAT(line_starting("\nUndid the goal step's changes to:"),
              HasSubstr("  - made.txt\n  - README"));
  EXPECT_EQ(read_file(root() / "README"), "readme\n");
  EXPECT_FALSE(fs::exists(root() / "made.txt"));
  const std::string id = issue().checkpoint_id.get().value_or("");
  ASSERT_FALSE(id.empty());
  const fs::path checkpoint = root() / ".vilmep/checkpoints" / id;
  EXPECT_EQ(read_file(checkpoint / "files/README"), "readme\n");
  EXPECT_THAT(read_file(checkpoint / "checkpoint_manifest.jsonl"),
              HasSubstr("{\"filepath\": \"made.txt\", \"is_new\": true}"));
}

TEST_F(GoalChanges, TheUsersEditsDeletesAndRenamesDuringTheGoalStayTheUsers) {
  struct Case {
    std::string what;
    std::string meanwhile;           // the user's shell command while the model thinks
    std::vector<std::string> named;  // left out of the commit as not the goal's
    std::string status;              // git status of the user's files afterwards
  };
  const std::vector<Case> cases = {
      {"an edit of a file the goal never touched",
       "echo 'the user' >> notes.txt",
       {"notes.txt"},
       " M notes.txt\n"},
      {"a delete", "rm notes.txt", {"notes.txt"}, " D notes.txt\n"},
      {"a rename",
       "mv notes.txt notes_user.txt",
       {"notes.txt", "notes_user.txt"},
       " D notes.txt\n?? notes_user.txt\n"},
  };
  commit_file("notes.txt", "notes\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    git({"reset", "-q", "--hard", "HEAD"});
    plan({"hello.txt"}, {save("hello.txt", "hi " + c.what + "\n")},
         json::Json::array({delta("hello.txt", "Added.")}));
    models_.meanwhile = [&](const std::string& format) {
      if (format == "GoalDeltas") sh(c.meanwhile);
    };
    const int before = commits();
    run_goal("Greet #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(last_commit_files(), "hello.txt\n");
    const std::string left_out = line_starting("\nLeft out of the goal's commit");
    for (const std::string& path : c.named)
      EXPECT_THAT(left_out,
                  HasSubstr("  - " + path + ": no tool or command of the goal changed it"));
    EXPECT_FALSE(printed({"\nnotes_user.txt", "blue"}));
    EXPECT_FALSE(printed({"\nnotes.txt (DELETED)", "red"}));
    EXPECT_EQ(git({"status", "--porcelain", "--", "notes.txt", "notes_user.txt"}), c.status);
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  }
}

TEST_F(GoalChanges, AFailedGoalNeverListsTheUsersRenameAsItsNewFile) {
  commit_file("api.py", "def get():\n    pass\n");
  plan({"made.txt"}, {shell("echo new > made.txt")},
       json::Json::array({delta("made.txt", "Made.")}));
  models_.meanwhile = [this](const std::string& format) {
    if (format == "GoalDeltas") sh("mv api.py api_user.py");
  };
  models_.failing = {"GoalDeltas"};
  run_goal("Make a file #full-auto #yolo");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_FALSE(fs::exists(root() / "made.txt"));
  EXPECT_FALSE(any_line_holds("api_user.py"));
  EXPECT_FALSE(any_line_holds("api.py"));
  EXPECT_EQ(read_file(root() / "api_user.py"), "def get():\n    pass\n");
}

TEST_F(GoalChanges, AUsersSaveBeforeTheTestsRanIsNotCommittedUnderTheGoalsName) {
  write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": "cat api.py"}})");
  config::load_project_config();
  commit_file("api.py", "api\nb\nc\nd\n");
  plan({"api.py", "hello.txt"}, {save("api.py", "goal\nb\nc\nd\n"), save("hello.txt", "hi\n")},
       json::Json::array({delta("api.py", "Wrote the api."), delta("hello.txt", "Added.")}));
  models_.meanwhile = [this](const std::string& format) {
    if (format == "GoalDeltas") write_file(root() / "api.py", "goal\nb\nc\nd\nthe user's line\n");
  };
  run_goal("Write the api #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  // The goal's edit alone is committed; the user's line, apart from it, stays uncommitted.
  EXPECT_EQ(line_starting("\nLeft out of the goal's commit"), "");
  EXPECT_EQ(last_commit_files(), "api.py\nhello.txt\n");
  EXPECT_EQ(git({"show", "HEAD:api.py"}), "goal\nb\nc\nd\n");
  EXPECT_EQ(read_file(root() / "api.py"), "goal\nb\nc\nd\nthe user's line\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "api.py"}), " M api.py\n");
}

TEST_F(GoalChanges, WhatOnlyTheProjectsCommandsMadeIsNamedAndNotCommitted) {
  struct Case {
    std::string what;
    std::vector<ScriptedToolCall> writes;
    std::string committed;
    bool named;
  };
  const std::vector<Case> cases = {
      {"the test command's coverage file", {save("hello.txt", "hi\n")}, "hello.txt\n", true},
      {"the model's own command writes it too",
       {save("hello.txt", "hi again\n"), shell("echo model > coverage.out")},
       "coverage.out\nhello.txt\n",
       false},
  };
  write_file(root() / ".vilmeprc",
             R"({"testing": {"enabled": true, "command": "echo covered >> coverage.out"}})");
  git({"add", ".vilmeprc"});
  git({"commit", "-q", "-m", "settings"});
  config::load_project_config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root() / "coverage.out");
    plan({"hello.txt"}, c.writes, json::Json::array({delta("hello.txt", "Added.")}));
    run_goal("Greet #full-auto #commit #yolo");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_EQ(last_commit_files(), c.committed);
    EXPECT_EQ(
        line_starting("\nLeft out of the goal's commit")
                .find("  - coverage.out: only the project's own commands") != std::string::npos,
        c.named);
    EXPECT_TRUE(fs::exists(root() / "coverage.out"));
  }
}

TEST_F(GoalChanges, AnOperationInProgressMeansNoCommit) {
  struct Case {
    std::string operation;
    std::string start;  // the git command that leaves it in progress
    std::string mark;   // what it leaves in .git
    std::string end;    // the git command that ends it
  };
  const std::vector<Case> cases = {
      {"merge", "merge other", "MERGE_HEAD", "merge --abort"},
      {"rebase", "rebase other", "rebase-merge", "rebase --abort"},
      {"cherry-pick", "cherry-pick other", "CHERRY_PICK_HEAD", "cherry-pick --abort"},
      {"revert", "revert --no-edit HEAD~1", "REVERT_HEAD", "revert --abort"},
      {"bisect", "bisect start", "BISECT_LOG", "bisect reset"},
  };
  commit_file("conflict.txt", "base\n");
  git({"checkout", "-q", "-b", "other"});
  commit_file("conflict.txt", "theirs\n");
  git({"checkout", "-q", "main"});
  commit_file("conflict.txt", "ours\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    sh("git " + c.start);
    ASSERT_TRUE(fs::exists(root() / ".git" / c.mark));
    const std::string head = git({"rev-parse", "HEAD"});
    plan({"hello.txt"}, {save("hello.txt", "hi\n")},
         json::Json::array({delta("hello.txt", "Added.")}));
    run_goal("Greet #full-auto #commit");
    EXPECT_TRUE(printed({"\nA " + c.operation +
                             " is in progress in the repository, so the goal's changes are not "
                             "committed. The goal's files:\n  - hello.txt",
                         "yellow"}));
    EXPECT_TRUE(printed({"\nTask completed; its changes are not committed.", "yellow"}));
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(fs::exists(root() / ".git" / c.mark));
    EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n");
    sh("git " + c.end);
    fs::remove(root() / "hello.txt");
  }
}

TEST_F(GoalChanges, WhatAHookDoesToTheCommitIsSaidAndTheUsersEditsStayOut) {
  struct Case {
    std::string what;
    std::string hook;
    std::string committed_hello;  // what the commit holds of hello.txt
    std::string said;             // a line that starts so
  };
  const std::vector<Case> cases = {
      {"git add -u", "git add -u", "git add -u\n",
       "\nA git hook added these files to the goal's commit; they were taken out of it and stay "
       "as they were in your work tree and staging area:\n  - README"},
      {"a formatter of the goal's file", "printf 'HI\\n' > hello.txt && git add hello.txt", "HI\n",
       "\nA git hook changed these files of the goal's commit; the commit holds the hook's "
       "version:\n  - hello.txt"},
  };
  get_state().user_settings = json::Json{{"git", {{"run_hooks", true}}}};  // hooks run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root() / ".git/hooks/pre-commit", "#!/bin/sh\n" + c.hook + "\n");
    fs::permissions(root() / ".git/hooks/pre-commit", fs::perms::owner_all);
    write_file(root() / "README", "readme\nthe user's line\n");  // the user's, not staged
    plan({"hello.txt"}, {save("hello.txt", c.what + "\n")},
         json::Json::array({delta("hello.txt", "Added.")}));
    run_goal("Greet #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_EQ(line_starting(c.said), c.said);
    EXPECT_EQ(last_commit_files(), "hello.txt\n");
    EXPECT_EQ(git({"show", "HEAD:hello.txt"}), c.committed_hello);
    EXPECT_EQ(git({"show", "HEAD:README"}), "readme\n");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
    EXPECT_EQ(git({"status", "--porcelain", "--", "README", "hello.txt"}), " M README\n");
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "Add a greeting\n");
  }
}

// git's line-end conversions never make a file look changed since the goal began: what the
// project holds is compared as bytes on disk. The patched file keeps its CR LF line ends.
TEST_F(GoalChanges, APatchLandsWhereGitConvertsLineEnds) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"core.autocrlf true",
       [this] {
         git({"config", "core.autocrlf", "true"});
       }},
      {"eol=crlf", [this] { commit_file(".gitattributes", "*.py text eol=crlf\n"); }},
  };
  for (const auto& [what, set_up] : cases) {
    SCOPED_TRACE(what);
    set_up();
    commit_file("app.py", "def main():\n    pass\n");
    // Checked out again, the file holds what git writes there: CR LF line ends.
    fs::remove(root() / "app.py");
    git({"checkout", "--", "app.py"});
    ASSERT_EQ(read_file(root() / "app.py"), "def main():\r\n    pass\r\n");
    const json::Json patch = {
        {"filepath", "app.py"}, {"old_string", "    pass"}, {"new_string", "    print('hi')"}};
    plan({"app.py"}, {{"patch_file", patch}}, json::Json::array({delta("app.py", "Greets.")}));
    run_goal("Greet #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_EQ(read_file(root() / "app.py"), "def main():\r\n    print('hi')\r\n");
    EXPECT_EQ(last_commit_files(), "app.py\n");
  }
}

}  // namespace
}  // namespace vilmep::testing
