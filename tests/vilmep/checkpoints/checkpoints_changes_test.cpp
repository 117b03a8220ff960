// Change tracking: line counts and the automatic checkpoint at the threshold.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/checkpoints/checkpoints.hpp"

#include "tests/vilmep/checkpoints/checkpoints_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `n` distinct lines, each ending in a line feed.
std::string lines(int n, const std::string& tag = "line") {
  // The running number keeps the lines distinct, so comparing empty text with lines(n) counts
  // exactly n added lines.
  std::string out;
  for (int i = 0; i < n; ++i)
    out += tag + std::to_string(i) + "\n";
  return out;
}

TEST(CheckpointLineChanges, CountsRemovedPlusAddedLines) {
  // A line changed in place counts twice, once removed and once added; three lines replaced by two
  // give 3 + 2 = 5. Line endings are not part of the compared lines, so changing only their kind
  // counts 0. The last case's literals are split because a hex escape would otherwise swallow the
  // following "b" or "c" as another digit.
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::int64_t count;
  };
  // Counts checked against Python's difflib on str.splitlines().
  const std::vector<Case> cases = {
      {"same text", "a\nb\n", "a\nb\n", 0},
      {"one line changed in place", "a\nb\nc\n", "a\nB\nc\n", 2},
      {"three lines inserted", "a\nb\n", "a\nx\ny\nz\nb\n", 3},
      {"two lines deleted", "a\nb\nc\nd\n", "a\nd\n", 2},
      {"three lines replaced by two", "a\nb\nc\nd\ne\n", "a\nx\ny\ne\n", 5},
      {"a new file of seven lines", "", "1\n2\n3\n4\n5\n6\n7", 7},
      {"final line break added", "a\nb", "a\nb\n", 0},
      {"CRLF to LF", "a\r\nb\r\n", "a\nb\n", 0},
      {"other line boundaries",
       "a\xe2\x80\xa8"
       "b\x0b"
       "c\x1c",
       "a\nb\nc\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calculate_line_changes(c.before, c.after), c.count) << c.name;
  }
}

class CheckpointChanges : public CheckpointTest {};

TEST_F(CheckpointChanges, WithoutACheckpointOnlyThePathIsRecorded) {
  // 150 lines would pass the threshold, but with no checkpoint under way nothing is counted and no
  // folder is made. The path is kept as spelled, "./" included.
  record_file_change("./a.txt", "", lines(150));
  EXPECT_EQ(issue().modified_files.get(), (std::set<std::string>{"./a.txt"}));
  EXPECT_EQ(issue().line_change_count.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / ".vilmep"));
}

TEST_F(CheckpointChanges, FilesLeftChangedCompareWithWhatTheGoalFoundFirst) {
  write_file(root() / "kept.txt", "same\n");
  write_file(root() / "edited.txt", "old\n");
  write_file(root() / "gone.txt", "bye\n");
  write_file(root() / "restored.txt", "orig\n");
  write_file(root() / "planned.txt", "plan\n");
  // Starts with no files, so each original is captured only by the steps below.
  create_new_checkpoint();
  // What tools do: remember the file first, then write or delete it and record the change.
  const auto change = [this](const std::string& path, const std::optional<std::string>& contents) {
    // Has to come before the write or delete, since afterwards the original contents are gone from
    // disk. On a second change to the same path the first copy must remain the one compared with.
    add_file_to_checkpoint(path);
    const fs::path file = root() / path;
    if (contents) {
      write_file(file, *contents);
    } else {
      fs::remove(file);
    }
    // Passing an empty "before" keeps the counts simple: all the changes below add up to 7 lines,
    // far from the threshold, so no automatic checkpoint interferes.
    record_file_change(path, "", contents.value_or(""));
  };
  // What matters is the state at the end against the state at the start. "edited.txt" is changed
  // under two spellings but listed once, while a file rewritten with its old text, or created and
  // then removed, is not listed.
  change("kept.txt", "same\n");
  change("./edited.txt", "new\n");
  change("edited.txt", "newer\n");
  change("gone.txt", std::nullopt);
  change("created.txt", "hi\n");
  change("restored.txt", "changed\n");
  change("restored.txt", "orig\n");
  change("made_and_removed.txt", "tmp\n");
  change("made_and_removed.txt", std::nullopt);
  // A file remembered (a write that then did not land) that something else changes is not the
  // goal's.
  remember_original_file("planned.txt");
  // Differs from the remembered copy, yet stays off the list because no change was recorded for
  // it.
  write_file(root() / "planned.txt", "by someone else\n");
  EXPECT_THAT(files_left_changed(issue()), ElementsAre("created.txt", "edited.txt", "gone.txt"));
}

TEST_F(CheckpointChanges, UnchangedTextCountsNothing) {
  create_new_checkpoint();
  // One below the threshold, so a single line counted by mistake would start a checkpoint and
  // reset the count. The path is recorded even though the text is the same.
  issue().line_change_count.set(99);
  record_file_change("a.txt", "x\n", "x\n");
  EXPECT_EQ(issue().line_change_count.get(), 99);
  EXPECT_EQ(issue().modified_files.get(), (std::set<std::string>{"a.txt"}));
}

TEST_F(CheckpointChanges, NinetyNineThenOneLineStartANewCheckpoint) {
  const std::string first = create_new_checkpoint();
  // The file has to be on disk as well, because the automatic checkpoint copies the recorded files
  // from there.
  write_file(dir_ / "a.txt", lines(99));
  record_file_change("a.txt", "", lines(99));
  EXPECT_EQ(issue().line_change_count.get(), 99);
  EXPECT_EQ(issue().checkpoint_id.get(), first);

  write_file(dir_ / "b.txt", "one\n");
  // 99 + 1 reaches the threshold of 100: a new checkpoint takes in the files modified so far and
  // the count restarts at 0. Both are marked as not new, since they exist by the time it is made.
  record_file_change("b.txt", "", "one\n");
  const std::string second = issue().checkpoint_id.get().value_or("");
  EXPECT_NE(second, first);
  EXPECT_EQ(issue().line_change_count.get(), 0);
  EXPECT_EQ(manifest_of(second),
            "{\"filepath\": \"a.txt\", \"is_new\": false}\n"
            "{\"filepath\": \"b.txt\", \"is_new\": false}\n");
  // The new copy holds the file as it stands now, not as it was before the goal.
  EXPECT_EQ(read_file(checkpoint_dir(second) / "files" / "a.txt"), lines(99));
}

TEST_F(CheckpointChanges, NinetyEightThenOneLineDoNot) {
  const std::string first = create_new_checkpoint();
  // 98 + 1 = 99 stays just under the threshold, so the checkpoint and the running count both carry
  // on.
  issue().line_change_count.set(98);
  record_file_change("a.txt", "", "one\n");
  EXPECT_EQ(issue().line_change_count.get(), 99);
  EXPECT_EQ(issue().checkpoint_id.get(), first);
}

TEST_F(CheckpointChanges, AFailedAutomaticCheckpointKeepsTheCount) {
  // Setting the id directly turns counting on without creating the checkpoints folder, whose place
  // the plain file on the next line then takes.
  issue().checkpoint_id.set("2025-01-10_14.03.27.45");
  write_file(dir_ / ".vilmep" / "checkpoints", "a file where the folder belongs");
  // 120 lines trigger a checkpoint that cannot be made. The error is logged, not thrown to the
  // caller, and neither the count nor the current id moves.
  record_file_change("a.txt", "", lines(120));
  EXPECT_EQ(issue().line_change_count.get(), 120);
  EXPECT_EQ(issue().checkpoint_id.get(), "2025-01-10_14.03.27.45");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0], HasSubstr("ERROR Unable to create automatic code checkpoint"));
}

}  // namespace
}  // namespace vilmep::testing
