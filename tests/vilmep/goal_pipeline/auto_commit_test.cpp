#include "vilmep/goal_pipeline/auto_commit.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kTitle = "Add a retry loop to file downloads";
const Printed kNotCommitted{"Your changes have been applied but not committed.", "yellow"};

class AutoCommit : public BackendTest {
 protected:
  AutoCommit() : providers_([](const ProviderCallRecord&) { return answer(kTitle); }) {
    sign_in(std::chrono::hours(1));
    session().project.project_config = json::Json{{"auto_commit", false}};
  }

  Issue& issue() { return *get_workflow_state().issue; }
  // A goal that asked for a commit and reported `deltas`; its tools wrote or deleted `written`
  // (none: every path the deltas name).
  void commit_goal(std::vector<FileDelta> deltas,
                   std::optional<std::set<std::string>> written = std::nullopt) {
    issue() = Issue{};
    issue().goal = "Make downloads retry #commit";
    issue().commit = true;
    if (!written) {
      written.emplace();
      for (const FileDelta& delta : deltas)
        written->insert(delta.filepath);
    }
    issue().modified_files.set(*written);
    issue().deltas = std::move(deltas);
  }
  std::vector<Printed> run_step() {
    app_.printed.clear();
    run(goal_pipeline::run_auto_commit());
    return app_.printed;
  }
  std::string git(const std::vector<std::string>& args) { return git_.run(dir_.path(), args); }
  int commit_count() { return std::stoi(git({"rev-list", "--count", "HEAD"})); }
  std::string last_change() { return git({"show", "--name-status", "--format=", "HEAD"}); }

  GitSandbox git_;
  ScriptedProviders providers_;
};

// What the user staged (notes.txt) stays staged and out of the goal's commit.
TEST_F(AutoCommit, CommitsTheGoalsFilesWithTheMessageByteForByte) {
  git_.init(dir_.path());
  write_file(dir_ / "src/old_download.py", "old\n");
  write_file(dir_ / "tests/test_download.py", "def test(): pass\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / "src/download.py", "retry()\n");
  write_file(dir_ / "tests/test_download.py", "def test_retry(): pass\n");
  fs::remove(dir_ / "src/old_download.py");
  write_file(dir_ / "notes.txt", "staged before the goal\n");
  git({"add", "notes.txt"});
  commit_goal({
      {"src/download.py", false,
       "Wrapped the request in a retry loop.\nEach failed attempt is logged."},
      {"tests/test_download.py", false, "Added tests for the retry loop."},
      {"src/old_download.py", true, "Replaced by the new download code."},
  });

  app_.calls.clear();
  EXPECT_EQ(run_step(), (std::vector<Printed>{{"\nChanges committed to branch 'main'.", "green"}}));
  EXPECT_THAT(app_.calls, Contains(Call{"disable_input", "Committing"}))
      << "the status line while git commit and its hooks run";
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            "Add a retry loop to file downloads\n"
            "\n"
            "Modified files:\n"
            "  - src/download.py\n"
            "    Wrapped the request in a retry loop.\n"
            "    Each failed attempt is logged.\n"
            "\n"
            "  - tests/test_download.py\n"
            "    Added tests for the retry loop.\n"
            "\n"
            "Deleted files:\n"
            "  - src/old_download.py\n"
            "    Replaced by the new download code.\n");
  EXPECT_EQ(last_change(),
            "A\tsrc/download.py\nD\tsrc/old_download.py\nM\ttests/test_download.py\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "src", "tests", "notes.txt"}), "A  notes.txt\n");
}

TEST_F(AutoCommit, RunsOnlyWhenAskedAndThereAreChanges) {
  struct Case {
    std::string name;
    bool no_commit = false;
    bool commit = false;
    std::optional<json::Json> config;  // none: read from .vilmeprc
    bool changes = true;
    std::vector<Printed> printed;
  };
  const Printed skipped{"\nno-commit directive detected, skipping commit.", "yellow"};
  const Printed committed{"\nChanges committed to branch 'main'.", "green"};
  const json::Json on{{"auto_commit", true}};
  const json::Json off{{"auto_commit", false}};
  const std::vector<Case> cases = {
      {"no-commit wins over commit and the setting", true, true, on, true, {skipped}},
      {"no-commit alone still says so", true, false, off, true, {skipped}},
      {"neither directive nor setting", false, false, off, true, {}},
      {"setting on but no changes", false, false, on, false, {}},
      {"commit but no changes", false, true, off, false, {}},
      {"a configuration that is not a map",
       false,
       false,
       json::Json::array({"auto_commit"}),
       true,
       {}},
      {"the setting alone", false, false, on, true, {committed}},
      {"the directive alone", false, true, off, true, {committed}},
      {"the setting read from the file", false, false, std::nullopt, true, {committed}},
  };
  git_.init(dir_.path());
  write_file(dir_ / ".vilmeprc", R"({"auto_commit": true})");
  git({"add", ".vilmeprc"});
  git({"commit", "-q", "-m", "config"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    write_file(dir_ / "f.txt", "version " + std::to_string(i) + "\n");
    commit_goal(c.changes ? std::vector<FileDelta>{{"f.txt", false, "Changed."}}
                          : std::vector<FileDelta>{});
    issue().commit = c.commit;
    issue().no_commit = c.no_commit;
    session().project.project_config = c.config;
    const int before = commit_count();
    EXPECT_EQ(run_step(), c.printed) << c.name;
    EXPECT_EQ(commit_count(), before + (c.printed == std::vector<Printed>{committed} ? 1 : 0))
        << c.name;
    if (!c.config) {
      ASSERT_TRUE(session().project.project_config) << c.name;
      EXPECT_EQ(session().project.project_config->value("auto_commit", false), true) << c.name;
    }
  }
}

TEST_F(AutoCommit, ChangesThatLeaveEveryFileAsCommittedAreNotCommitted) {
  git_.init(dir_.path());
  write_file(dir_ / "same.txt", "unchanged\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / "same.txt", "unchanged\n");  // the goal wrote what was already there
  commit_goal({{"same.txt", false, "Rewritten."}});

  EXPECT_EQ(run_step(), std::vector<Printed>{});
  EXPECT_EQ(commit_count(), 2);
  EXPECT_TRUE(providers_.calls().empty());  // no title asked for
}

TEST_F(AutoCommit, TheLastRecordOfAFileDecidesWhatIsStaged) {
  git_.init(dir_.path());
  write_file(dir_ / "recreated.txt", "old\n");
  write_file(dir_ / "removed.txt", "old\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / "recreated.txt", "new\n");
  fs::remove(dir_ / "removed.txt");
  commit_goal({
      {"recreated.txt", true, "Deleted."},
      {"removed.txt", false, "Changed."},
      {"./recreated.txt", false, "Written again."},
      {"removed.txt", true, "Deleted after all."},
  });

  EXPECT_EQ(run_step(), (std::vector<Printed>{{"\nChanges committed to branch 'main'.", "green"}}));
  EXPECT_EQ(last_change(), "M\trecreated.txt\nD\tremoved.txt\n");
  EXPECT_EQ(git({"show", "HEAD:recreated.txt"}), "new\n");
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            std::string(kTitle) +
                "\n\nModified files:\n  - recreated.txt\n    Deleted.\n    \n    Written again.\n\n"
                "Deleted files:\n  - removed.txt\n    Changed.\n    \n    Deleted after all.\n");
}

// The change list names files that no tool of the goal touched: one the deletion gate kept, one
// left alone and an untracked secret. Only what the goal's own tools wrote or deleted goes in,
// and the message says what actually happened to it.
TEST_F(AutoCommit, StagesOnlyWhatTheGoalsToolsWroteWhateverTheChangeListSays) {
  git_.init(dir_.path());
  write_file(dir_ / "keep.txt", "keep\n");
  write_file(dir_ / "old.txt", "old\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "second"});
  write_file(dir_ / ".env.local", "API_KEY=sk-not-for-git\n");
  commit_goal(
      {
          {"src/app.py", false, "Added the app."},
          {"old.txt", false, "Tidied."},
          {"keep.txt", true, "No longer needed."},
          {"README", true, "Folded into the app."},
          {".env.local", false, "Configured the key."},
      },
      /*written=*/std::set<std::string>{});
  const ai::RequestContext gate = ai::RequestContext::for_request(std::set<std::string>{"old.txt"});
  ai::tools::save_file(json::Json{{"filepath", "src/app.py"}, {"contents", "print('hi')\n"}});
  ai::tools::remove_file(json::Json{{"filepath", "old.txt"}}, gate);
  EXPECT_EQ(ai::tools::remove_file(json::Json{{"filepath", "keep.txt"}}, gate),
            ai::tools::kUnauthorizedDeleteMessage);

  EXPECT_EQ(run_step(), (std::vector<Printed>{{"\nChanges committed to branch 'main'.", "green"}}));
  EXPECT_EQ(last_change(), "D\told.txt\nA\tsrc/app.py\n");
  EXPECT_EQ(git({"ls-files", "--", "README", "keep.txt", "old.txt", "src"}),
            "README\nkeep.txt\nsrc/app.py\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", ".env.local"}), "?? .env.local\n");
  EXPECT_EQ(git({"log", "-1", "--format=%B"}),
            std::string(kTitle) +
                "\n\nModified files:\n  - src/app.py\n    Added the app.\n\n"
                "Deleted files:\n  - old.txt\n    Tidied.\n");

  // A list naming only files the goal never touched commits nothing.
  commit_goal({{".env.local", false, "Configured the key."}}, /*written=*/std::set<std::string>{});
  EXPECT_EQ(run_step(), std::vector<Printed>{});
  EXPECT_EQ(commit_count(), 3);
  EXPECT_EQ(git({"status", "--porcelain", "--", ".env.local"}), "?? .env.local\n");
}

TEST_F(AutoCommit, NamesWhereTheCommitWent) {
  struct Case {
    std::string name;
    std::string project_folder;  // below the repository's top
    bool detach = false;
    std::string committed_path;
  };
  const std::vector<Case> cases = {
      {"project root below the top", "app", false, "app/src/a.py"},
      {"detached HEAD", "", true, "src/a.py"},
  };
  for (const Case& c : cases) {
    TempDir repo;
    git_.init(repo.path());
    if (c.detach) git_.run(repo.path(), {"checkout", "-q", "--detach"});
    const fs::path root = repo.path() / c.project_folder;
    write_file(root / "src/a.py", "a\n");
    session().project.project_root = root;
    commit_goal({{"src/a.py", false, "Added."}});

    const std::vector<Printed> printed = run_step();
    const std::string head = git_.run(repo.path(), {"rev-parse", "--short", "HEAD"});
    const std::string expected =
        c.detach ? "\nChanges committed to detached HEAD " + head.substr(0, head.size() - 1) + "."
                 : "\nChanges committed to branch 'main'.";
    EXPECT_EQ(printed, (std::vector<Printed>{{expected, "green"}})) << c.name;
    EXPECT_EQ(git_.run(repo.path(), {"show", "--name-status", "--format=", "HEAD"}),
              "A\t" + c.committed_path + "\n")
        << c.name;
  }
}

// Change records come from the model: a path outside the project, one that reads as an option,
// the root itself or a link that leads out names no file the goal changed and is left out of the
// message, while the goal's own file is committed. A failing commit (a hook the user's setting
// runs refuses it) is reported and nothing is staged.
TEST_F(AutoCommit, ReportsEachFailureAndLeavesTheGoalGoingOn) {
  struct Case {
    std::string name;
    std::vector<FileDelta> deltas;
    std::vector<Printed> printed;
  };
  TempDir outside;
  const std::vector<Printed> committed = {{"\nChanges committed to branch 'main'.", "green"}};
  const std::vector<Case> cases = {
      {"path above the root", {{"a.txt", false, "Added."}, {"../x", false, ""}}, committed},
      {"path that reads as an option", {{"a.txt", false, "Added."}, {"-f", false, ""}}, committed},
      {"the root itself", {{"a.txt", false, "Added."}, {"", false, ""}}, committed},
      {"through a link to outside", {{"a.txt", false, "Added."}, {"out/x", false, ""}}, committed},
      {"a refusing hook",
       {{"a.txt", false, "Added."}},
       {{"\nAn error occurred while committing: git commit exited with status 1: hook says no",
         "red"},
        kNotCommitted}},
  };
  git_.init(dir_.path());
  fs::create_directory_symlink(outside.path(), dir_ / "out");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const bool hook = c.name == "a refusing hook";
    if (hook) {
      write_file(dir_ / ".git/hooks/pre-commit", "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
      fs::permissions(dir_ / ".git/hooks/pre-commit", fs::perms::owner_all);
      get_state().user_settings = json::Json{{"git", {{"run_hooks", true}}}};
    }
    write_file(dir_ / "a.txt", "a " + std::to_string(i) + "\n");
    commit_goal(c.deltas, std::set<std::string>{"a.txt"});
    const int before = commit_count();
    EXPECT_EQ(run_step(), c.printed) << c.name;
    EXPECT_EQ(commit_count(), before + (hook ? 0 : 1)) << c.name;
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "") << c.name;
    if (!hook) {
      EXPECT_EQ(last_change(), i == 0 ? "A\ta.txt\n" : "M\ta.txt\n") << c.name;
      EXPECT_EQ(git({"log", "-1", "--format=%B"}),
                std::string(kTitle) + "\n\nModified files:\n  - a.txt\n    Added.\n")
          << c.name;
    }
  }
  EXPECT_EQ(fs::is_empty(outside.path()), true);
}

// With the staging area held by another program (the user's editor), the advice resets only the
// goal's files: a plain `git reset` would also unstage what the user staged.
TEST_F(AutoCommit, AHeldStagingAreaIsAdvisedForTheGoalsFilesOnly) {
  git_.init(dir_.path());
  write_file(dir_ / "notes.txt", "the user's, staged\n");
  git({"add", "notes.txt"});
  write_file(dir_ / "a.txt", "a\n");
  write_file(dir_ / "my file.txt", "b\n");
  commit_goal({{"a.txt", false, "Added."}, {"my file.txt", false, "Added."}});
  write_file(dir_ / ".git/index.lock", "");
  const std::vector<Printed> printed = run_step();
  fs::remove(dir_ / ".git/index.lock");
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(),
            (Printed{"Run `git reset -- a.txt 'my file.txt'` to bring it in line with the commit.",
                     "yellow"}));
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "a.txt\nmy file.txt\n");
}

TEST_F(AutoCommit, TellsAMissingGitFromAMissingRepository) {
  struct Case {
    std::string name;
    std::string stub_git;  // a script put first on PATH as "git"; empty: PATH without git
    bool use_path = true;
    std::string project_folder;
    Printed printed;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no git program",
       "",
       true,
       "",
       {"\nGit executable missing or not in PATH; unable to commit.", "red"},
       "ERROR Missing git"},
      {"a git that cannot tell its version",
       "#!/bin/sh\nexit 3\n",
       true,
       "",
       {"\nError using git; unable to commit.", "red"},
       "ERROR Error loading git"},
      {"not a repository",
       "",
       false,
       "",
       {"\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow"},
       ""},
      {"a project folder that is gone",
       "",
       false,
       "gone",
       {"\nCould not initialize git repository. Is git installed and in your PATH? Skipping "
        "commit.",
        "yellow"},
       "WARNING git initialization failed: git rev-parse exited with status 128: fatal: cannot "
       "change to"},
  };
  for (const Case& c : cases) {
    TempDir bin;
    ScopedEnv env;
    if (c.use_path) {
      if (!c.stub_git.empty()) {
        write_file(bin / "git", c.stub_git);
        fs::permissions(bin / "git", fs::perms::owner_all);
      }
      env.set("PATH", bin.path().string());
    }
    session().project.project_root = dir_.path() / c.project_folder;
    commit_goal({{"a.txt", false, "Added."}});
    log_.clear();
    EXPECT_EQ(run_step(), (std::vector<Printed>{c.printed})) << c.name;
    if (c.log.empty()) {
      EXPECT_THAT(log_.lines(), Not(Contains(HasSubstr("goal_pipeline")))) << c.name;
    } else {
      EXPECT_THAT(log_.lines(), Contains(HasSubstr(c.log))) << c.name;
    }
  }
  EXPECT_TRUE(providers_.calls().empty());
}

TEST(CommitMessage, KeepsInnerWhiteSpaceAndStripsTheEnds) {
  struct Case {
    std::string name;
    std::string title;
    std::vector<FileDelta> deltas;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a blank line inside an explanation",
       "T",
       {{"a", false, "one\n\ntwo"}},
       "T\n\nModified files:\n  - a\n    one\n    \n    two"},
      {"an empty explanation",
       "T",
       {{"a", false, ""}, {"b", false, "x"}},
       "T\n\nModified files:\n  - a\n    \n\n  - b\n    x"},
      {"only deleted files", "T", {{"d", true, "gone"}}, "T\n\nDeleted files:\n  - d\n    gone"},
      {"a title of several lines",
       "  Fix it\nplease",
       {{"a", true, "x "}},
       "Fix it\nplease\n\nDeleted files:\n  - a\n    x"},
      {"a window title, a cleared screen and a clipboard write from the model",
       "\x1b]0;pwned\x07"
       "Fix it\x1b[2J",
       {{"a\x1b[31m.txt", false, "x\x1b]52;c;ZWNobyBoaQ==\x07y\r"}},
       "Fix it\n\nModified files:\n  - a.txt\n    xy"},
      {"8-bit introducers and lone controls before the title",
       "\xc2\x9b"
       "2J\x07\x1b"
       "c  T",
       {{"d", true,
         "\xc2\x9d"
         "52;c;eA==\x1b\\gone\x7f"}},
       "T\n\nDeleted files:\n  - d\n    gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goal_pipeline::build_commit_message(c.title, c.deltas), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vilmep::testing
