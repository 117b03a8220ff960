// What changed between two snapshots of a project, whatever changed it (here: real shell
// commands), in a git repository and without one; and what the goal's own writes left behind.
#include "vilmep/write_record/work_tree_snapshot.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

void shell(const std::string& command) {
  const ShellResult result = aio::run(run_shell_command(command));
  ASSERT_EQ(result.returncode, 0) << command << ": " << result.stderr_text;
}

// The files of the project, as the project file list would name them.
std::vector<std::string> list_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
  return out;
}

TEST(WorkTreeSnapshot, SeesWhatShellCommandsChangedAndNotWhatTheyRewroteAsItWas) {
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "in a git repository" : "without git");
    TempDir dir;
    SessionFixture session(dir.path());
    GitSandbox git;
    if (with_git) git.init(dir.path());
    write_file(dir / "README", "readme\n");
    write_file(dir / "same.txt", "same\n");
    write_file(dir / "old.txt", "old\n");
    const FileLister lister = [&] { return list_files(dir.path()); };
    const WorkTreeSnapshot start = WorkTreeSnapshot::take(dir.path(), lister);
    EXPECT_EQ(start.through_git(), with_git);

    shell(
        "echo News > NEWS.rst && printf 'same\\n' > same.txt && rm old.txt && "
        "echo changed >> README");
    write_file(dir / ".vilmep/own.txt", "x\n");
    const WorkTreeSnapshot end = WorkTreeSnapshot::take(dir.path(), lister, &start);
    EXPECT_EQ(start.changes_until(end),
              (std::vector<WorkTreeChange>{{"NEWS.rst", ChangeKind::kAdded},
                                           {"README", ChangeKind::kModified},
                                           {"old.txt", ChangeKind::kDeleted}}));
    const std::optional<std::string> earlier = start.content_of("README", 1024);
    if (with_git) {
      EXPECT_EQ(earlier, "readme\n");
    } else {
      EXPECT_EQ(earlier, std::nullopt);
    }
  }
}

TEST(WorkTreeSnapshot, TellsWhichFilesHoldChangesNotInHead) {
  TempDir dir;
  GitSandbox git;
  git.init(dir.path());
  write_file(dir / "clean.txt", "clean\n");
  write_file(dir / "edited.txt", "v1\n");
  write_file(dir / "staged.txt", "v1\n");
  git.run(dir.path(), {"add", "."});
  git.run(dir.path(), {"commit", "-q", "-m", "second"});
  write_file(dir / "edited.txt", "v2\n");
  write_file(dir / "staged.txt", "v2\n");
  git.run(dir.path(), {"add", "staged.txt"});
  write_file(dir / "staged.txt", "v1\n");  // the work tree as HEAD, the staging area not
  write_file(dir / "untracked.txt", "new\n");

  const WorkTreeSnapshot snapshot = WorkTreeSnapshot::take(dir.path(), {});
  for (const std::string path : {"edited.txt", "staged.txt", "untracked.txt"})
    EXPECT_TRUE(snapshot.is_uncommitted(path)) << path;
  for (const std::string path : {"clean.txt", "README"})
    EXPECT_FALSE(snapshot.is_uncommitted(path)) << path;
  EXPECT_EQ(snapshot.branch(), "main");
}

TEST(GoalWrites, AFileRewrittenAfterTheGoalWroteItIsAnotherWritersUnlessAGoalCommandDidIt) {
  TempDir dir;
  SessionFixture session(dir.path());
  Issue& issue = *get_workflow_state().issue;
  write_file(dir / "api.py", "goal\n");
  write_file(dir / "fmt.py", "goal\n");
  note_goal_write(issue, "api.py", "goal\n");
  note_goal_write(issue, "./fmt.py", "goal\n");
  note_goal_write(issue, "gone.py", std::nullopt);
  EXPECT_TRUE(files_rewritten_since_goal(issue, dir.path()).empty());

  write_file(dir / "api.py", "the user's line\n");  // not through a command the goal ran
  EXPECT_EQ(files_rewritten_since_goal(issue, dir.path()), std::vector<std::string>{"api.py"});
  // The goal's formatter: what a command the goal ran wrote counts as the goal's; the user's
  // save before it stays the user's, also where the command rewrote that file too.
  shell("printf 'formatted\\n' > fmt.py && cat api.py && printf 'tests ran\\n' >> api.py");
  EXPECT_EQ(files_rewritten_since_goal(issue, dir.path()), std::vector<std::string>{"api.py"});
  shell("true");
  EXPECT_EQ(files_rewritten_since_goal(issue, dir.path()), std::vector<std::string>{"api.py"});
}

}  // namespace
}  // namespace vilmep
