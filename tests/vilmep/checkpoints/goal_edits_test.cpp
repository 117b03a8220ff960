// The goal's edits put into a version and taken out of one: creations and removals against a
// file someone changed, a change that touches another's lines, a command's change between two
// writes, what a command left after the last one, and whether the goal's version stands in the
// file as it is now.
#include "vilmep/checkpoints/goal_edits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep {
namespace {

const FileContent kNone;

FileContent text(const std::string& content) {
  return content;
}

TEST(GoalEdits, AChangeAppliesWhereItTouchesNoOneElsesLines) {
  struct Case {
    std::string what;
    FileContent ours, base, theirs;
    bool applies;
    FileContent made;
  };
  const std::string lines = "a\nb\nc\nd\ne\n";
  const std::vector<Case> cases = {
      {"a creation", kNone, kNone, text("new\n"), true, text("new\n")},
      {"a creation where someone made the file", text("mine\n"), kNone, text("new\n"), false,
       kNone},
      {"a removal of the file as it was", text(lines), text(lines), kNone, true, kNone},
      {"a removal of a file someone changed", text("a\n"), text(lines), kNone, false, kNone},
      {"lines apart", text("a\nb\nc\nd\ne\nmine\n"), text(lines), text("A\nb\nc\nd\ne\n"), true,
       text("A\nb\nc\nd\ne\nmine\n")},
      {"the line next to another's", text("a\nb\nc\nd\ne\nmine\n"), text(lines),
       text("a\nb\nc\nd\nE\n"), false, kNone},
      {"the same change on both sides", text("A\nb\nc\nd\ne\n"), text(lines),
       text("A\nb\nc\nd\ne\n"), true, text("A\nb\nc\nd\ne\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Merged merged = merge_change(c.ours, c.base, c.theirs);
    EXPECT_EQ(merged.applies, c.applies);
    if (c.applies) EXPECT_EQ(merged.content, c.made);
  }
}

// Two writes with a command of the goal between them, and a command after the last: each change
// is the goal's, put into HEAD's version and taken out of what the file holds with another's line.
TEST(GoalEdits, CommandsBetweenAndAfterTheWritesAreTheGoals) {
  const std::vector<GoalEdit> edits = {
      {.before = text("a\nb\nc\nd\ne\nf\ng\nh\ni\n"), .after = text("A\nb\nc\nd\ne\nf\ng\nh\ni\n")},
      {.before = text("A\nb\nC\nd\ne\nf\ng\nh\ni\n"),
       .after = text("A\nb\nC\nd\nE\nf\ng\nh\ni\n"),
       .goals_gap = true},
  };
  const FileContent commands_left = text("A\nb\nC\nd\nE\nf\nG\nh\ni\n");
  const Merged committed =
      apply_goal_edits(edits, text("a\nb\nc\nd\ne\nf\ng\nh\ni\nhead\n"), commands_left);
  ASSERT_TRUE(committed.applies);
  EXPECT_EQ(committed.content, text("A\nb\nC\nd\nE\nf\nG\nh\ni\nhead\n"));
  const Merged undone =
      undo_goal_edits(edits, text("A\nb\nC\nd\nE\nf\nG\nh\ni\nmine\n"), commands_left);
  ASSERT_TRUE(undone.applies);
  EXPECT_EQ(undone.content, text("a\nb\nc\nd\ne\nf\ng\nh\ni\nmine\n"));
  EXPECT_FALSE(changed_between_edits(edits));
  std::vector<GoalEdit> others = edits;
  others[1].goals_gap = false;
  EXPECT_TRUE(changed_between_edits(others));
}

// The goal's version stands in the file as it is now only where what changed since touches none
// of the goal's lines nor a line next to them.
TEST(GoalEdits, TheGoalsVersionStandsOnlyWhereItsLinesAreAsItLeftThem) {
  const std::string head = "a\nb\nc\nd\ne\nf\ng\n";
  const std::string goals = "a\nb\nopt = 1\nbroken(\nc\nd\ne\nf\ng\n";
  const std::string binary("\0v1\n", 4);
  struct Case {
    std::string what;
    FileContent head, committed, now;
    Standing standing;
  };
  const std::vector<Case> cases = {
      {"as the goal left it", head, goals, goals, Standing::kStands},
      {"another's line apart", head, goals, "a\nb\nopt = 1\nbroken(\nc\nd\ne\nf\nG\n",
       Standing::kStands},
      {"the goal's broken line fixed", head, goals, "a\nb\nopt = 1\nc\nd\ne\nf\ng\n",
       Standing::kLinesChanged},
      {"the goal's option deleted", head, goals, "a\nb\nbroken(\nc\nd\ne\nf\ng\n",
       Standing::kLinesChanged},
      {"the goal's line rewritten", head, goals, "a\nb\nopt = 2\nbroken(\nc\nd\ne\nf\ng\n",
       Standing::kLinesChanged},
      {"the line right after the goal's", head, goals, "a\nb\nopt = 1\nbroken(\nC\nd\ne\nf\ng\n",
       Standing::kLinesChanged},
      {"the line right before the goal's", head, goals, "a\nB\nopt = 1\nbroken(\nc\nd\ne\nf\ng\n",
       Standing::kLinesChanged},
      {"every line of the goal's taken out", head, goals, head, Standing::kLinesChanged},
      {"the goal's removal, the file made again", head, kNone, head, Standing::kLinesChanged},
      {"a binary file changed after the goal", binary, binary + "goal\n",
       std::string("\0v2\ngoal\n", 9), Standing::kWholeChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(goal_version_standing(c.head, c.committed, c.now), c.standing);
  }
}

}  // namespace
}  // namespace vilmep
