// The goal's commit holds what the work tree holds: where the user changes the goal's own lines,
// or a line next to them, after the goal wrote them, the file is left out and named, so that the
// commit never holds a line the work tree no longer has. Through the driver, the real runners,
// tools, shell, bubblewrap overlays and git; checked in git and on disk.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/goal_pipeline/shared_project_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The goal adds an option and a line that does not compile to svc.py, then runs a command
// during which the user changes the file; or its command appends to a binary file the user
// then changes. Only a change of the user's apart from the goal's lines lets the file in.
TEST_F(SharedProject, TheGoalsCommitNeverHoldsALineTheWorkTreeNoLongerHas) {
  const std::string committed = "a = 1\nb = 2\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n";
  const std::string goals =
      "a = 1\nb = 2\nverbose = False\nbroken = (\nc = 3\nd = 4\ne = 5\nf = 6\ng = 7\n";
  const std::vector<ScriptedToolCall> goals_patch = {
      patch("svc.py", "b = 2", "b = 2\nverbose = False\nbroken = ("), shell(kGated)};
  const auto users_change = [this](std::string file, std::string from, std::string to) {
    return [this, file, from, to] {
      std::string text = read_file(root() / file);
      text.replace(text.find(from), from.size(), to);
      write_file(root() / file, text);
    };
  };
  constexpr const char* kOnTheGoalsLines = "it changed beside the goal's edits";
  constexpr const char* kWhole = "it changed after the goal wrote it";
  struct Case {
    std::string what;
    std::string file;
    std::string at_head;
    std::vector<ScriptedToolCall> writes;
    std::function<void()> meanwhile;
    std::string in_commit;  // "": the file is left out and named, with `why`
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the user's fix of the goal's broken line", "svc.py", committed, goals_patch,
       users_change("svc.py", "broken = (\n", ""), "", kOnTheGoalsLines},
      {"the user deletes the goal's new option", "svc.py", committed, goals_patch,
       users_change("svc.py", "verbose = False\n", ""), "", kOnTheGoalsLines},
      {"the user rewrites the goal's own line", "svc.py", committed, goals_patch,
       users_change("svc.py", "verbose = False", "verbose = True"), "", kOnTheGoalsLines},
      {"the user edits the line right after the goal's hunk", "svc.py", committed, goals_patch,
       users_change("svc.py", "c = 3", "c = 30"), "", kOnTheGoalsLines},
      {"the user edits a line apart from the goal's", "svc.py", committed, goals_patch,
       users_change("svc.py", "g = 7", "g = 70"), goals},
      {"the user changes a binary file after the goal's command wrote it",
       "data.bin",
       std::string("\0v1\n", 4),
       {shell("printf 'goal\\n' >> data.bin"), shell(kGated)},
       users_change("data.bin", "v1", "v2"),
       "",
       kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const fs::path file = root() / c.file;
    write_file(file, c.at_head);
    git({"add", c.file});
    git({"commit", "-q", "-m", "start"});
    models_.plan = proposal_plan({c.file, "made.txt"}, 1);
    models_.writes = c.writes;
    models_.writes.push_back(save("made.txt", "made\n"));
    models_.deltas = json::Json::array({delta(c.file, "Changed it."), delta("made.txt", "Made.")});
    std::string users;
    beside([&] {
      c.meanwhile();
      users = read_file(file);
    });
    run_goal("Add an option #full-auto #commit #yolo");
    join();
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << said();
    EXPECT_EQ(read_file(file), users);
    EXPECT_EQ(git({"show", "HEAD:made.txt"}), "made\n");
    if (c.in_commit.empty()) {
      EXPECT_EQ(last_commit_files(), "made.txt\n");
      EXPECT_EQ(git({"show", "HEAD:" + c.file}), c.at_head);
      EXPECT_THAT(said(), HasSubstr("\nLeft out of the goal's commit, for you to commit:\n  - " +
                                    c.file + ": " + c.why));
      EXPECT_THAT(said(), HasSubstr("\nTask completed; committed made.txt; left out " + c.file +
                                    ": " + c.why));
      EXPECT_EQ(get_workflow_state().goal_not_committed, "");
    } else {
      EXPECT_EQ(last_commit_files(), "made.txt\n" + c.file + "\n");
      EXPECT_EQ(git({"show", "HEAD:" + c.file}), c.in_commit);
      EXPECT_EQ(git({"status", "--porcelain", "--", c.file}), " M " + c.file + "\n");
      EXPECT_THAT(said(), HasSubstr("\nTask completed! Vil on!"));
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
