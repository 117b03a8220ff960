#include "vilmep/goal_pipeline/context_file.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

TEST(GoalContext, ComposesTheFourSections) {
  struct Case {
    std::string name;
    Issue issue;
    std::string text;
  };
  Issue continued;
  continued.goal = "Add verbose #commit";
  continued.clarified_goal = "Add a verbose option to the export command.";
  continued.proposal = Proposal{.text =
                                    "1. Parse the new option in the command-line parser.\n"
                                    "2. Print each exported record when the option is set."};
  continued.deltas = {
      {"src/export.py", false, "Added the verbose option and the per-record output."},
      {"src/legacy_export.py", true, "Removed the old exporter, which nothing called."}};
  continued.prev_goal_context = "The previous goal added CSV export to the export command.";

  Issue bare;
  Issue plain;
  plain.goal = "Fix it";
  plain.clarified_goal = "";
  plain.proposal = Proposal{};
  plain.deltas = {{"gone.py", true, ""}, {"notes.md", false, "First.\n\nSecond."}};
  plain.prev_goal_context = "  ";

  const std::vector<Case> cases = {
      {"a continued goal with two changes", continued,
       "## Goal\n\nAdd a verbose option to the export command.\n\n"
       "## Implementation Plan\n\n"
       "1. Parse the new option in the command-line parser.\n"
       "2. Print each exported record when the option is set.\n\n"
       "## Code changes\n\n"
       "- src/export.py\nAdded the verbose option and the per-record output.\n\n"
       "- src/legacy_export.py (DELETED)\nRemoved the old exporter, which nothing called.\n\n"
       "## Previous Goal Context\n\n"
       "```markdown\nThe previous goal added CSV export to the export command.\n```"},
      {"nothing provided", bare,
       "## Goal\n\n(Not provided)\n\n## Implementation Plan\n\n(Not provided)\n\n"
       "## Code changes\n\nNo code changes were generated.\n\n"
       "## Previous Goal Context\n\n(Not provided)"},
      {"empty clarification, empty plan, blank summary", plain,
       "## Goal\n\nFix it\n\n## Implementation Plan\n\n(Not provided)\n\n"
       "## Code changes\n\n- gone.py (DELETED)\n\n\n- notes.md\nFirst.\n\nSecond.\n\n"
       "## Previous Goal Context\n\n```markdown\n  \n```"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goal_pipeline::compose_goal_context(c.issue), c.text) << c.name;
  }
}

TEST(GoalContext, SavesAtomicallyKeepingTheMode) {
  TempDir dir;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  Issue issue;
  issue.goal = "First goal";
  const fs::path file = dir / ".vilmep/prev_goal_context.md";

  goal_pipeline::save_context(issue);
  EXPECT_EQ(read_file(file), goal_pipeline::compose_goal_context(issue));
  EXPECT_EQ(
      app.printed,
      (std::vector<Printed>{{"\nSaved goal context to .vilmep/prev_goal_context.md", "blue"}}));

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  issue.goal = "Second goal";
  goal_pipeline::save_context(issue);
  EXPECT_EQ(read_file(file), goal_pipeline::compose_goal_context(issue));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // No temporary file is left beside it (the folder's own .gitignore is the only other entry).
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / ".vilmep"))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".gitignore", "prev_goal_context.md"}));
}

// The file keeps what the goal, the plan and the explanations say, never an escape sequence or a
// control character that would act when the file is printed.
TEST(GoalContext, TheFileHoldsNoEscapeSequences) {
  TempDir dir;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  Issue issue;
  issue.goal = "Fix\x1b]0;owned\x07 it\r\n\u200c";
  issue.deltas = {
      FileDelta{.filepath = "a.py", .explanation = std::string("Did\x1b[2J it\x00.", 12)}};
  goal_pipeline::save_context(issue);
  const std::string saved = read_file(dir / ".vilmep/prev_goal_context.md");
  EXPECT_NE(saved.find("Fix it\n\u200c"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Did it."), std::string::npos) << saved;
  EXPECT_EQ(saved.find_first_of(std::string("\x1b\x07\r\0", 4)), std::string::npos);
}

TEST(GoalContext, AFailedSaveIsOnlyLogged) {
  TempDir dir;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  LogCapture log("vilmep.goal_pipeline");
  write_file(dir / ".vilmep", "a file where the folder should be");
  Issue issue;
  issue.goal = "A goal";

  goal_pipeline::save_context(issue);
  EXPECT_TRUE(app.printed.empty());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "ERROR Error saving goal context to .vilmep/prev_goal_context.md"));
  EXPECT_EQ(read_file(dir / ".vilmep"), "a file where the folder should be");
}

// A `.vilmep` that is a link out of the project, or holds the context file as one: nothing is
// written where they lead.
TEST(GoalContext, NothingIsWrittenThroughALink) {
  TempDir dir;
  TempDir outside;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  LogCapture log("vilmep.goal_pipeline");
  Issue issue;
  issue.goal = "A goal";
  fs::create_directory_symlink(outside.path(), dir / ".vilmep");
  goal_pipeline::save_context(issue);
  EXPECT_TRUE(fs::is_empty(outside.path()));

  fs::remove(dir / ".vilmep");
  fs::create_directory(dir / ".vilmep");
  write_file(outside / "victim.md", "keep");
  fs::create_symlink(outside / "victim.md", dir / ".vilmep/prev_goal_context.md");
  goal_pipeline::save_context(issue);
  EXPECT_EQ(read_file(outside / "victim.md"), "keep");
  EXPECT_TRUE(app.printed.empty());
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace vilmep::testing
