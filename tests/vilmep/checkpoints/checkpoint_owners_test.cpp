// Checkpoints owned by running programs: another program's start and a new goal leave them alone;
// a start names what a killed program's goal left changed and keeps its copies until the next
// goal starts.
#include "vilmep/checkpoints/checkpoint_owners.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vilmep/checkpoints/checkpoints.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CheckpointOwners : public CheckpointTest {
 protected:
  // Another program that runs a goal: it checkpoints a.txt, rewrites it and creates b.txt, then
  // waits (its checkpoint owned) until it is killed. Answers its pid once it has written.
  pid_t start_goal_in_other_program() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      try {
        issue().goal = "Make a.txt shout";
        create_new_checkpoint({"a.txt"});
        add_file_to_checkpoint("a.txt");
        write_file(dir_ / "a.txt", "A!\n");
        add_file_to_checkpoint("b.txt");
        write_file(dir_ / "b.txt", "new\n");
      } catch (...) {
        ::_exit(3);
      }
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(4);
      while (true)
        ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    EXPECT_EQ(::read(ready[0], &done, 1), 1) << "the other program did not start its goal";
    ::close(ready[0]);
    return pid;
  }

  static void kill_hard(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  std::vector<std::string> checkpoint_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / ".vilmep" / "checkpoints", ec))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(CheckpointOwners, AnotherProgramsStartAndNewGoalKeepWhatARunningGoalOwns) {
  write_file(dir_ / "a.txt", "a\n");
  const pid_t other = start_goal_in_other_program();
  ASSERT_EQ(checkpoint_names().size(), 1u);

  const UnfinishedGoals found = review_checkpoints_on_startup();
  remove_unowned_checkpoints();
  EXPECT_THAT(found.changed_files, IsEmpty()) << "a running goal is not unfinished";
  EXPECT_EQ(checkpoint_names().size(), 1u) << "its copies stay";
  kill_hard(other);
}

TEST_F(CheckpointOwners, AStartNamesWhatAKilledGoalLeftAndKeepsItsCopiesUntilTheNextGoal) {
  write_file(dir_ / "a.txt", "a\n");
  write_file(dir_ / "c.txt", "c\n");
  kill_hard(start_goal_in_other_program());
  const std::vector<std::string> names = checkpoint_names();
  ASSERT_EQ(names.size(), 1u);

  const UnfinishedGoals found = review_checkpoints_on_startup();
  EXPECT_THAT(found.goals, ElementsAre("Make a.txt shout"));
  EXPECT_THAT(found.changed_files, ElementsAre(WorkTreeChange{"a.txt", ChangeKind::kModified},
                                               WorkTreeChange{"b.txt", ChangeKind::kAdded}));
  EXPECT_THAT(found.checkpoint_ids, ElementsAre(names[0]));
  EXPECT_EQ(
      describe_unfinished_goals(found),
      "\nThe goal \"Make a.txt shout\" did not finish (Vilmep was stopped during it); it "
      "left these files changed:\n  - a.txt\n  - b.txt (new: restoring deletes it)\n"
      "Restore them from the copies in .vilmep/checkpoints/" +
          names[0] +
          "/files (kept for the last 20 goals or 14 days, whichever is longer), or with git.");
  EXPECT_EQ(read_file(checkpoint_dir(names[0]) / "files" / "a.txt"), "a\n");

  // Named at each start until the user has been told; the copies outlive the next goal's start.
  EXPECT_EQ(review_checkpoints_on_startup().goals, found.goals);
  remove_unowned_checkpoints();
  EXPECT_EQ(checkpoint_names(), names);
  forget_unfinished_goals(found);
  EXPECT_THAT(review_checkpoints_on_startup().goals, IsEmpty());
  EXPECT_EQ(describe_unfinished_goals(review_checkpoints_on_startup()), "");
  remove_unowned_checkpoints();
  EXPECT_EQ(checkpoint_names(), names);
}

// A goal killed before it wrote anything is named too.
TEST_F(CheckpointOwners, AKilledGoalThatChangedNothingIsNamed) {
  write_file(dir_ / "a.txt", "a\n");
  const pid_t other = ::fork();
  if (other == 0) {
    issue().goal = "Make a.txt shout";
    create_new_checkpoint({"a.txt", "b.txt"});
    ::_exit(0);  // as if killed: the goal never ended
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const UnfinishedGoals found = review_checkpoints_on_startup();
  EXPECT_THAT(found.changed_files, IsEmpty());
  EXPECT_EQ(describe_unfinished_goals(found),
            "\nThe goal \"Make a.txt shout\" did not finish (Vilmep was stopped during it); it "
            "left no file changed.");
}

TEST_F(CheckpointOwners, AGoalsCopiesStayOwnedUntilItsRecordIsReleased) {
  write_file(dir_ / "a.txt", "a\n");
  const std::string id = create_new_checkpoint({"a.txt"});
  finish_goal_checkpoints(issue());
  EXPECT_FALSE(fs::exists(checkpoint_dir(id) / "unfinished"));
  remove_unowned_checkpoints();
  EXPECT_TRUE(fs::exists(checkpoint_dir(id))) << "the last goal's copies stay while it is held";
  const std::vector<WorkTreeChange> changed = {{"a.txt", ChangeKind::kModified}};
  EXPECT_EQ(
      checkpoint_copies_hint(issue(), changed),
      "Restore them from the copies in .vilmep/checkpoints/" + id +
          "/files (kept for the last 20 goals or 14 days, whichever is longer), or with git.");

  issue().checkpoint_locks.set({});  // the next goal starts
  remove_unowned_checkpoints();
  EXPECT_TRUE(fs::exists(checkpoint_dir(id))) << "a new goal keeps its predecessors' copies";
  EXPECT_EQ(checkpoint_copies_hint(Issue{}, changed), "Restore them with git.");
}

// A goal's steps each start a checkpoint, most of them empty, and a later one may copy a file
// again: the hint names only the folders holding what each listed file held before the goal.
TEST_F(CheckpointOwners, TheRestoreHintNamesTheFoldersThatHoldTheEarliestCopies) {
  write_file(dir_ / "a.txt", "a\n");
  write_file(dir_ / "c.txt", "c\n");
  const std::string first = create_new_checkpoint({"a.txt", "new.txt"});
  create_new_checkpoint();  // a check step's, left empty
  const std::string third = create_new_checkpoint({"a.txt", "c.txt"});
  create_new_checkpoint();
  const auto folder = [](const std::string& id) { return ".vilmep/checkpoints/" + id + "/files"; };
  const std::string kept =
      " (kept for the last 20 goals or 14 days, whichever is longer), or with git.";
  struct Case {
    std::vector<WorkTreeChange> changed;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {{{"a.txt", ChangeKind::kModified}},
       "Restore them from the copies in " + folder(first) + kept},
      {{{"c.txt", ChangeKind::kDeleted}},
       "Restore them from the copies in " + folder(third) + kept},
      {{{"./a.txt", ChangeKind::kModified},
        {"c.txt", ChangeKind::kModified},
        {"new.txt", ChangeKind::kAdded}},
       "Restore them from the copies in " + folder(first) + " and " + folder(third) + kept},
      {{{"new.txt", ChangeKind::kAdded}}, "Restore them by deleting the new files."},
      {{{"other.txt", ChangeKind::kModified}}, "Restore them with git."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed.front().path);
    EXPECT_EQ(checkpoint_copies_hint(issue(), c.changed), c.hint);
  }
  EXPECT_EQ(changed_file_lines({{"a.txt", ChangeKind::kModified},
                                {"new.txt", ChangeKind::kAdded},
                                {"old\n.txt", ChangeKind::kDeleted}}),
            "\n  - a.txt\n  - new.txt (new: restoring deletes it)\n  - 'old\\n.txt' (deleted by "
            "the goal)");
  // Many files of one folder with one mark are the folder with a count; another mark stays apart.
  std::vector<WorkTreeChange> cache;
  for (int i = 0; i < 24; ++i)
    cache.push_back({"pkg/__pycache__/m" + std::to_string(i) + ".pyc", ChangeKind::kAdded});
  cache.push_back({"pkg/__pycache__/old.pyc", ChangeKind::kModified});
  EXPECT_EQ(changed_file_lines(cache),
            "\n  - pkg/__pycache__/ (24 files) (new: restoring deletes it)\n  - "
            "pkg/__pycache__/old.pyc");
}

}  // namespace
}  // namespace vilmep::testing
