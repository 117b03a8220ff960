// First-time preparation and the index refresh, in a temporary project against the backend
// stand-in, with scripted model answers.
#include "vilmep/index/index_bootstrap.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/env.hpp"
#include "vilmep/index/codebase_digest.hpp"
#include "vilmep/session/project_lock.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers every summary request: a batch of files, one file, or a folder.
ai::ProviderReply summarise(const ProviderCallRecord& call) {
  // The response format tells the requests apart: "Summaries" is a batch, any other format is a
  // single file, and none at all is a folder, which gets plain text.
  if (call.params.response_format && call.params.response_format->name == "Summaries") {
    json::Json summaries = json::Json::array();
    // Only these two paths are known here. A batch that also holds c.py gets an answer without it,
    // which a test below uses to reach the single-file request.
    for (const char* path : {"a.py", "src/b.py"}) {
      if (call.prompt.find(path) == std::string::npos) continue;
      summaries.push_back({{"summary", "Does things."},
                           {"short_summary", "Things"},
                           {"dependencies", json::Json::array()},
                           {"functions", json::Json::array()},
                           {"filepath", path}});
    }
    return answer({{"summaries", summaries}});
  }
  // There is no file path in this answer, unlike in a batch, where each entry must say which file
  // it belongs to.
  if (call.params.response_format) {
    return answer({{"summary", "Does things."},
                   {"short_summary", "Things"},
                   {"dependencies", json::Json::array()},
                   {"functions", json::Json::array()}});
  }
  return answer("A folder of things.");
}

// Starts each test signed in, with a balance, no card and automatic charging off, so that a test
// only has to change the one condition it is about.
class IndexBootstrap : public BillingTest {
 protected:
  IndexBootstrap() {
    sign_in(std::chrono::hours(1));
    session().user_settings["balance"] = json::parse(R"({"auto_charge": false})");
    put_billing(50.0, /*card=*/false);
    // Lets the set-up pass its review question without an answer. Tests that want to stop at that
    // question turn this off again.
    get_workflow_state().issue->full_auto = true;
  }
  void bootstrap() { run_and_drain(index_bootstrap()); }
  // The red error line of a failed set-up, followed by its cause.
  bool printed_error_with_cause() const {
    const std::string head = "\nError initialising codebase. ";
    return std::any_of(app_.printed.begin(), app_.printed.end(), [&](const Printed& p) {
      // The length check demands some text after the fixed opening, so a message without a cause
      // fails.
      return p.style == "red" && p.text.starts_with(head) && p.text.size() > head.size();
    });
  }
  std::string printed() const { return app_.printed_text(); }
};

TEST_F(IndexBootstrap, SignedOutUsersGetOneLineAndNothingIsCreated) {
  // Undoes the sign-in of the fixture. Without a token the set-up must stop before it touches the
  // project.
  session().auth.firebase_id_token.reset();
  bootstrap();
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nYou must be logged in to execute /init command.", "red"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / PROJECT_RC_FILE));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / VILMEP_DIR));
  // Input has to return to command mode on this early exit too, as it does after a failure.
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(IndexBootstrap, SeedsTheProjectAndIndexesIt) {
  write_file(dir_.path() / "a.py", "print(1)\n");
  write_file(dir_.path() / "src" / "b.py", "print(2)\n");
  // Has no line feed at its end on purpose: the entry must start on a line of its own, so "build/"
  // has to become "build/" and ".vilmep/" on two lines, not "build/.vilmep/".
  write_file(dir_.path() / ".gitignore", "build/");
  ScriptedProviders providers(summarise);
  bootstrap();
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / PROJECT_RC_FILE));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / PROJECT_IGNORE_FILE));
  EXPECT_EQ(read_file(dir_.path() / ".gitignore"), "build/\n.vilmep/\n");
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / SUMMARIES_DB));
  EXPECT_FALSE(providers.calls().empty());
  EXPECT_THAT(app_.printed, Contains(Printed{"\nCodebase initialised successfully!", "green"}));
  EXPECT_THAT(printed(), HasSubstr("\nAdded .vilmep/ to .gitignore"));

  // A second run changes none of the seeded files and adds no second entry.
  const std::string rc = read_file(dir_.path() / PROJECT_RC_FILE);
  // Drops the first run's output, which contains the "Added .vilmep/" line; otherwise the last
  // check of this test would fail on old text.
  app_.printed.clear();
  bootstrap();
  EXPECT_EQ(read_file(dir_.path() / ".gitignore"), "build/\n.vilmep/\n");
  EXPECT_EQ(read_file(dir_.path() / PROJECT_RC_FILE), rc);
  EXPECT_THAT(printed(), Not(HasSubstr(".gitignore")));
}

TEST_F(IndexBootstrap, ASetUpRunningInAnotherProgramIsNotRunTwice) {
  write_file(dir_.path() / "a.py", "print(1)\n");
  ScriptedProviders providers(summarise);
  {
    // Another program's set-up holds the project's set-up lock (its own open of the file).
    const std::optional<ProjectLock> elsewhere =
        ProjectLock::try_take(dir_.path(), std::string(SETUP_LOCK_FILE));
    // The rest of the block means nothing unless the lock is really held, so the test ends here if
    // it could not be taken.
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(setup_running_elsewhere());
    bootstrap();
    EXPECT_THAT(app_.printed,
                Contains(Printed{std::string("\n") + kSetupRunningElsewhere, "yellow"}));
    EXPECT_TRUE(providers.calls().empty()) << "nothing summarised twice";
    // Besides making no model call, the turned-away set-up must not create the index either, as
    // the other program is the one at work on it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / SUMMARIES_DB));
    EXPECT_FALSE(is_initialised());
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  }
  // The lock ended with the block above, so the same project can now be set up in the normal way.
  EXPECT_FALSE(setup_running_elsewhere());
  app_.printed.clear();
  bootstrap();
  EXPECT_THAT(app_.printed, Contains(Printed{"\nCodebase initialised successfully!", "green"}));
  EXPECT_FALSE(providers.calls().empty());
}

TEST_F(IndexBootstrap, NoIndexSkipsTheRefreshAndLeavesTheSetUpToBeDone) {
  write_file(dir_.path() / "a.py", "x\n");
  // The flag skips indexing, not the whole set-up, so the run still ends with its own message and
  // must not claim success.
  session().cli_options["no_index"] = true;
  get_workflow_state().issue->full_auto = false;  // no review is asked for: nothing is analysed
  ScriptedProviders providers(summarise);
  bootstrap();
  EXPECT_TRUE(providers.calls().empty());
  // A project without a .gitignore doesn't get one.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".gitignore"));
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nSkipping codebase indexing due to --no-index flag.", "yellow"}));
  EXPECT_THAT(printed(), Not(HasSubstr("proceed?")));
  EXPECT_THAT(printed(), Not(HasSubstr("initialised successfully")));
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nThe set-up is not complete without the index: it runs on the "
                               "next start without --no-index.",
                               "yellow"}));
  // Since the project doesn't count as initialised, the next start without the flag can finish the
  // job.
  EXPECT_FALSE(is_initialised());
}

// Summary requests that fail are said with their count and cause: a set-up that summarised
// nothing is not complete, one that summarised some files is, without the success line.
TEST_F(IndexBootstrap, FilesThatCouldNotBeSummarisedAreSaidAndNothingSummarisedIsNoSetUp) {
  write_file(dir_.path() / "a.py", "x\n");
  write_file(dir_.path() / "src" / "b.py", "y\n");
  write_file(dir_.path() / "c.py", "z\n");
  // Matches the counts at the start and the advice at the end, and leaves the cause in the
  // brackets open. For "3 of 3" the line begins "3 of 3 files could not be summarised (".
  const auto red_count = [this](const std::string& counts) {
    return std::any_of(app_.printed.begin(), app_.printed.end(), [&](const Printed& p) {
      return p.style == "red" &&
             p.text.starts_with("\n" + counts +
                                " files could not be "
                                "summarised (") &&
             p.text.ends_with("); they are tried again on the next run.");
    });
  };
  {
    // Fails every request, whatever its kind. The block ends this script before the next one is
    // installed.
    ScriptedProviders down(
        [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
    bootstrap();
  }
  EXPECT_TRUE(red_count("3 of 3")) << printed();
  EXPECT_THAT(printed(), Not(HasSubstr("initialised successfully")));
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nThe set-up is not complete: no file could be summarised. Run "
                               "/init to try again.",
                               "red"}));
  EXPECT_FALSE(is_initialised());

  app_.printed.clear();
  ScriptedProviders some([](const ProviderCallRecord& call) {
    // True for a request about one file. Folder requests have no response format and batches are
    // named "Summaries", so neither fails here, even if its text mentions c.py.
    const bool single_file =
        call.params.response_format && call.params.response_format->name != "Summaries";
    if (single_file && call.prompt.find("c.py") != std::string::npos)
      throw std::runtime_error("down");
    // The batch answer leaves c.py out, and the single request for it then throws, so exactly one
    // of the three files stays without a summary.
    return summarise(call);
  });
  bootstrap();
  EXPECT_TRUE(red_count("1 of 3")) << printed();
  EXPECT_THAT(printed(), Not(HasSubstr("initialised successfully")));
  EXPECT_THAT(app_.printed, Contains(Printed{"\nCodebase initialised; the files left unsummarised "
                                             "are tried again on the next run.",
                                             "yellow"}));
  // Two summaries are enough for the project to count as initialised; the missing one is left to a
  // later run.
  EXPECT_TRUE(is_initialised());
}

TEST_F(IndexBootstrap, RefreshFailuresAreReportedAndTheInputReturns) {
  write_file(dir_.path() / "a.py", "x\n");
  // Puts plain text where the index database belongs, so the refresh fails on the file itself and
  // not on a model.
  write_file(dir_.path() / VILMEP_DIR / "codebase_index.sqlite", "this is not a database");
  bootstrap();
  EXPECT_TRUE(printed_error_with_cause());
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Error during codebase initialisation: ")));
  // A failure must not leave the user without a prompt.
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

TEST_F(IndexBootstrap, ReadOnlyFilesStopThePreparationWithAReport) {
  write_file(dir_.path() / PROJECT_RC_FILE, "{}");
  ::chmod(dir_.path().c_str(), 0777);
  ::chmod((dir_.path() / PROJECT_RC_FILE).c_str(), 0444);
  const std::filesystem::path rc = dir_.path() / PROJECT_RC_FILE;
  FakeTerminalApp* app = &app_;
  // The superuser may write to a file whatever its mode bits say, so the read-only mode can only
  // be tested as an ordinary user. The function reports through its return value: 0 for success, 1
  // or 2 for the failures named below it.
  run_unprivileged(
      [app, rc] {
        if (check_permissions()) return 1;
        // Compares the whole output, so an extra or missing line fails. The folder is writable by
        // everyone, which leaves the settings file as the only entry.
        const std::vector<Printed> expected = {
            {"\nPermission errors detected:", "red"},
            {"  - The .vilmeprc file is not writable: " + rc.string(), "red"}};
        return app->printed == expected ? 0 : 2;
      },
      "1: passed the check, 2: wrong report");
  // The file is still read-only here; what differs from the failing check is the user who runs it.
  EXPECT_TRUE(check_permissions());
}

TEST_F(IndexBootstrap, TheProjectIsInitialisedOnlyOnceTheSetUpCompletes) {
  write_file(dir_.path() / "a.py", "x\n");
  ScriptedProviders providers(summarise);
  // Tells cancel_once when to act: as soon as the review question is among the printed lines.
  const auto at_the_review = [this] {
    return printed().find("Do you want to proceed?") != std::string::npos;
  };
  // Cancelled at its review: the seeded files stay, the project is not initialised.
  get_workflow_state().issue->full_auto = false;
  // No answer is scripted for the review, so the set-up must still be waiting at the question when
  // the cancel arrives.
  app_.block_when_unscripted = true;
  EXPECT_TRUE(run_and_drain(cancel_once(index_bootstrap(), at_the_review)));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / PROJECT_IGNORE_FILE));
  // The seeded files alone must not count as a finished set-up, or the next start would take an
  // unindexed project for a ready one.
  EXPECT_FALSE(is_initialised());

  // Failed while indexing: still not initialised.
  write_file(dir_.path() / SUMMARIES_DB, "this is not a database");
  // The run has to get past the review this time, since the broken database only matters once
  // indexing starts.
  get_workflow_state().issue->full_auto = true;
  bootstrap();
  EXPECT_TRUE(printed_error_with_cause());
  EXPECT_FALSE(is_initialised());

  // Removes the broken file, as the next run would otherwise fail on it in the same way.
  std::filesystem::remove(dir_.path() / SUMMARIES_DB);
  bootstrap();
  EXPECT_THAT(app_.printed, Contains(Printed{"\nCodebase initialised successfully!", "green"}));
  EXPECT_TRUE(is_initialised());

  // A later run that is cancelled leaves an initialised project initialised.
  app_.printed.clear();
  get_workflow_state().issue->full_auto = false;
  // The condition searches everything printed so far, so it depends on the record having been
  // emptied first; the question from the first run would otherwise trigger the cancel too early.
  EXPECT_TRUE(run_and_drain(cancel_once(index_bootstrap(), at_the_review)));
  EXPECT_TRUE(is_initialised());
}

TEST_F(IndexBootstrap, AGitignoreThatGitTracksIsNamedAsLeftUncommittedLast) {
  // The complete line with its colour, so that it can be counted and compared as a whole below.
  const Printed notice{"\n.gitignore is tracked by git; the added line is not committed.",
                       "yellow"};
  struct Case {
    const char* what;
    bool repository;
    bool tracked;
  };
  const std::vector<Case> cases = {
      {"tracked", true, true}, {"untracked", true, false}, {"no repository", false, false}};
  // Without indexing the set-up makes no model calls, so this test needs no scripted answers, and
  // the .gitignore is still handled.
  session().cli_options["no_index"] = true;
  GitSandbox git;
  for (const Case& c : cases) {
    // Each case starts clean. The repository of the tracked case would otherwise still be there
    // for the later ones, and an old .vilmep/ folder would carry over what the last set-up left.
    std::filesystem::remove_all(dir_.path() / ".git");
    std::filesystem::remove_all(dir_.path() / VILMEP_DIR);
    write_file(dir_.path() / ".gitignore", "build/\n");
    if (c.repository) git.init(dir_.path());
    // The file is committed before the set-up runs, so the added line is a change to a file that
    // git already follows.
    if (c.tracked) {
      git.run(dir_.path(), {"add", ".gitignore"});
      git.run(dir_.path(), {"commit", "-q", "-m", "ignore"});
    }
    app_.printed.clear();
    bootstrap();
    EXPECT_EQ(read_file(dir_.path() / ".gitignore"), "build/\n.vilmep/\n") << c.what;
    // Exactly one notice for the tracked file and none for the others, although the line itself is
    // added in all three cases.
    EXPECT_EQ(std::count(app_.printed.begin(), app_.printed.end(), notice), c.tracked ? 1 : 0)
        << c.what;
    // After every other line of the set-up, so that it stays on the screen.
    if (c.tracked) {
      EXPECT_EQ(app_.printed.back(), notice) << printed();
    }
  }
}

// The set-up's line in .gitignore goes into a new file renamed over the old one, with its mode;
// a .gitignore that is a link, or that has another hard link, is left as it is and said.
TEST_F(IndexBootstrap, TheGitignoreIsReplacedByRenameAndNeverWrittenThroughALink) {
  session().cli_options["no_index"] = true;
  namespace fs = std::filesystem;
  const fs::path gitignore = dir_.path() / ".gitignore";
  TempDir outside;
  // A case prepares the .gitignore in its own way and names the warning it expects.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string warning;  // empty: the line is added
  };
  const std::vector<Case> cases = {
      {"a private regular file",
       [&] {
         // Again without a final line feed, so this case also covers the line break put before the
         // new entry.
         write_file(gitignore, "build/");
         fs::permissions(gitignore, fs::perms::owner_read | fs::perms::owner_write);
       },
       ""},
      {"a hard link of an outside file",
       [&] {
         write_file(outside / "victim", "build/\n");
         fs::create_hard_link(outside / "victim", gitignore);
       },
       "\nWarning: .gitignore has more than one hard link (another name of the same file may lie "
       "outside the project), so vilmep did not add .vilmep/ to it. Add that line yourself to "
       "keep vilmep's own files out of git."},
      {"a link to an outside file",
       [&] {
         write_file(outside / "victim", "build/\n");
         fs::create_symlink(outside / "victim", gitignore);
       },
       "\nWarning: .gitignore is a symbolic link, so vilmep did not add .vilmep/ to it. Add that "
       "line yourself to keep vilmep's own files out of git."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing a link removes only the link, so the outside file has to be removed separately. On
    // the first pass neither exists, and remove then does nothing.
    fs::remove(gitignore);
    fs::remove(outside / "victim");
    c.arrange();
    struct stat before {};
    // Looks at the entry itself and does not follow a link, so the inode is that of .gitignore and
    // not of a link's target.
    ASSERT_EQ(::lstat(gitignore.c_str(), &before), 0);
    app_.printed.clear();
    bootstrap();
    if (c.warning.empty()) {
      EXPECT_EQ(read_file(gitignore), "build/\n.vilmep/\n");
      struct stat after {};
      ASSERT_EQ(::lstat(gitignore.c_str(), &after), 0);
      // A new inode under the same name shows that another file took its place; writing into the
      // old file would have kept the number.
      EXPECT_NE(after.st_ino, before.st_ino);
      // Owner read and write are 0400 and 0200, together 0600. The mask drops the file type bits.
      // A replacement made with default permissions could have opened a private file to others.
      EXPECT_EQ(after.st_mode & 07777, 0600u);
    } else {
      // The outside file must keep its one line. Writing through either kind of link would have
      // added ".vilmep/" to it.
      EXPECT_EQ(read_file(outside / "victim"), "build/\n");
      EXPECT_THAT(app_.printed, Contains(Printed{c.warning, "yellow"})) << printed();
      EXPECT_THAT(printed(), Not(HasSubstr("Added .vilmep/")));
    }
  }
}

// Without a .gitignore of the project's, git lists nothing of `.vilmep/` after the set-up, also
// when an earlier vilmep made the folder without its own .gitignore; the project gets none.
TEST_F(IndexBootstrap, WithoutAGitignoreGitListsNothingOfTheOwnFolder) {
  session().cli_options["no_index"] = true;
  GitSandbox git;
  ScopedEnv env;
  TempDir config;
  // Git also reads a personal ignore file below this folder. Pointing it at an empty one keeps the
  // tester's own rules from hiding .vilmep/ and making the check pass by luck.
  env.set("XDG_CONFIG_HOME", config.path().string());
  git.init(dir_.path());
  // Creates .vilmep/ before the set-up runs and without an ignore file inside, so the set-up has
  // to add that file to a folder it finds already there.
  write_file(dir_.path() / ".vilmep/last_goal.md", "an earlier goal\n");
  bootstrap();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / ".gitignore"));
  // Asks for every untracked file by name; by default git would show a wholly untracked folder as
  // one entry.
  const std::string status =
      git.run(dir_.path(), {"status", "--porcelain", "--untracked-files=all"});
  EXPECT_THAT(status, ::testing::Not(HasSubstr(".vilmep/"))) << status;
  // The pattern covers everything in the folder, the ignore file itself included, so git has
  // nothing left to list.
  EXPECT_EQ(read_file(dir_.path() / ".vilmep/.gitignore"), "*\n");
  EXPECT_THAT(printed(), ::testing::Not(HasSubstr("untracked"))) << printed();
}

TEST_F(IndexBootstrap, RefreshLogsItsThreeLines) {
  write_file(dir_.path() / "a.py", "x\n");
  // Filled in by hand because the refresh is called directly here, without the set-up around it.
  get_project_state().project_files = {"a.py"};
  ScriptedProviders providers(summarise);
  // Listens to this one logger from the info level up, so lines from other modules can't upset the
  // exact comparison.
  LogCapture module_log("vilmep.codebase_digest", logging::kInfo);
  run_and_drain(codebase_digest());
  // One listed file and no earlier index give 1 processed and 0 deleted. The order is checked too:
  // the folder line comes after the files are complete.
  EXPECT_EQ(module_log.lines(),
            (std::vector<std::string>{
                "INFO Starting file-level summaries.",
                "INFO Completed file-level summaries: 1 files processed, 0 files deleted.",
                "INFO Completed folder-level summaries."}));
}

}  // namespace
}  // namespace vilmep::testing
