// Completion marks: ticking finished goals off in their goals file, byte for byte.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/goals_file_reader.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// "\n" replaced by `eol` everywhere in `text`.
std::string with_breaks(std::string_view text, std::string_view eol) {
  std::string out;
  for (const char c : text)
    out += c == '\n' ? std::string(eol) : std::string(1, c);
  return out;
}

// Tells a replaced file from an untouched one: renaming a new file into place gives the path
// another inode. If stat fails, the test is marked as failed and the zero-initialised value 0 is
// returned.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

class CompletionMarks : public ::testing::Test {
 protected:
  TempDir dir_;
  // Its initialiser uses dir_, so it has to stay declared after dir_.
  fs::path file_ = dir_ / "goals.md";
  LogCapture log_{"vilmep.goal_sequencer"};
};

TEST_F(CompletionMarks, TicksByteExactlyWithEveryLineBreak) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<int> ordinals;
    std::string after;
  };
  const std::string written =
      "# ===EPIC===\n\nE\n\n# ===GOAL===\n- [ ] **Complete**\n\nA\n\n# ===GOAL===\n"
      "- [ ] **Complete**\n\nB\n";
  // The status line is replaced as a whole, and its new form starts with a blank: " - [X]
  // **Complete**". The second goal's open line stays as it was.
  const std::string written_first_ticked =
      "# ===EPIC===\n\nE\n\n# ===GOAL===\n - [X] **Complete**\n\nA\n\n# ===GOAL===\n"
      "- [ ] **Complete**\n\nB\n";
  // Ordinals count from 0 and cover goal markers only. With {0, 0, 2}, the epic marker is passed
  // over, so 2 is the third goal, and the repeated 0 still inserts a single line. The goal between
  // them, ordinal 1, keeps its open box.
  const std::vector<Case> base = {
      {"open status line rewritten", written, {0}, written_first_ticked},
      {"line inserted under its marker",
       "# ===GOAL===\n\nA goal\n",
       {0},
       "# ===GOAL===\n - [X] **Complete**\n\nA goal\n"},
      {"last marker without a break",
       "Intro\n# ===GOAL===",
       {0},
       "Intro\n# ===GOAL===\n - [X] **Complete**"},
      {"status line rewritten without a final break",
       "# ===GOAL===\n\n\n  -  [  ] **COMPLETE**  ",
       {0},
       "# ===GOAL===\n\n\n - [X] **Complete**"},
      {"ordinals applied once each, highest first",
       "# ===GOAL===\nA\n# ===EPIC===\nE\n# ===GOAL===\n- [ ] **Complete**\nB\n# ===GOAL===\nC\n",
       {0, 0, 2},
       "# ===GOAL===\n - [X] **Complete**\nA\n# ===EPIC===\nE\n# ===GOAL===\n- [ ] **Complete**\n"
       "B\n# ===GOAL===\n - [X] **Complete**\nC\n"},
      {"empty brackets are not tickable",
       "# ===GOAL===\n\n- [] **Complete**\nA\n",
       {0},
       "# ===GOAL===\n - [X] **Complete**\n\n- [] **Complete**\nA\n"},
      {"a later status-like line is text",
       "# ===GOAL===\nA\n- [ ] **Complete**\n",
       {0},
       "# ===GOAL===\n - [X] **Complete**\nA\n- [ ] **Complete**\n"},
      {"the next goal's status line is not touched",
       "# ===GOAL===\n\n# ===GOAL===\n- [ ] **Complete**\nB\n",
       {0},
       "# ===GOAL===\n - [X] **Complete**\n\n# ===GOAL===\n- [ ] **Complete**\nB\n"},
  };
  for (const char* eol : {"\n", "\r\n", "\r"}) {
    for (const Case& c : base) {
      write_file(file_, with_breaks(c.before, eol));
      update_completion_file(file_, c.ordinals);
      // In the message, eol[1] is the terminating zero for a lone "\r" and "\n" for "\r\n", which
      // is how CR and CRLF are told apart.
      EXPECT_EQ(read_file(file_), with_breaks(c.after, eol))
          << c.name << " with " << (eol[0] == '\r' ? (eol[1] ? "CRLF" : "CR") : "LF");
    }
  }
  // Successful updates log nothing.
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CompletionMarks, KeepsEachLinesOwnBreak) {
  // The byte order mark must neither hide the first marker nor get lost. The three markers end in
  // "\r\n", in "\r" and in no break at all.
  write_file(file_,
             "\xEF\xBB\xBF# ===GOAL===\r\nA\n# ===GOAL===\r- [ ] **Complete**\r\nB\n"
             "# ===GOAL===");
  update_completion_file(file_, {0, 1, 2});
  // The first inserted line takes "\r\n" from its marker, and the rewritten one keeps its own
  // "\r\n" although its marker ends in "\r". The last marker needs a break before its new line and
  // gets "\r\n", as on the file's first line, not the "\n" that ends the line before it.
  EXPECT_EQ(read_file(file_),
            "\xEF\xBB\xBF# ===GOAL===\r\n - [X] **Complete**\r\nA\n# ===GOAL===\r - [X] "
            "**Complete**\r\nB\n# ===GOAL===\r\n - [X] **Complete**");
  const Json goals = goals_file_reader(file_)["goals"];
  // Three markers were ticked, but the last has no goal text below it, and the reader returns two
  // goals.
  ASSERT_EQ(goals.size(), 2u);
  EXPECT_EQ(goals[0]["complete"], true);
  EXPECT_EQ(goals[1]["complete"], true);
}

TEST_F(CompletionMarks, CountsMarkersAsTheReaderDoes) {
  // U+2028 ends the first goal's text line and starts the second goal's marker line.
  write_file(file_,
             "# ===GOAL===\n- [ ] **Complete**\n\nfirst\xe2\x80\xa8# ===GOAL===\n- [ ] **Complete**"
             "\n\nsecond\n# ===GOAL===\n- [ ] **Complete**\n\nthird\n");
  Json goal_set = goals_file_reader(file_);
  goal_set["goals"][1]["complete"] = true;
  // The ordinals come from the reader, so both sides must split lines alike. If the update split
  // at "\n" alone, it would miss the marker after U+2028, and ordinal 1 would tick "third" instead
  // of "second".
  update_completion_file(file_, get_completed_goal_ordinals(goal_set));
  EXPECT_EQ(read_file(file_),
            "# ===GOAL===\n- [ ] **Complete**\n\nfirst\xe2\x80\xa8# ===GOAL===\n - [X] **Complete**"
            "\n\nsecond\n# ===GOAL===\n- [ ] **Complete**\n\nthird\n");
  const Json reread = goals_file_reader(file_)["goals"];
  ASSERT_EQ(reread.size(), 3u);
  EXPECT_EQ(reread[0]["complete"], false);
  EXPECT_EQ(reread[1]["complete"], true);
  EXPECT_EQ(reread[2]["complete"], false);

  // A marker line that itself ends in U+2028 passes its break on to the inserted line.
  write_file(file_, "# ===GOAL===\xe2\x80\xa8goal text\n");
  update_completion_file(file_, {0});
  EXPECT_EQ(read_file(file_), "# ===GOAL===\xe2\x80\xa8 - [X] **Complete**\xe2\x80\xa8goal text\n");
}

TEST_F(CompletionMarks, LeavesFilesAloneWhenNothingChanges) {
  // Already ticked, in other letter cases. Such lines count as done and are not rewritten to the
  // usual form.
  const std::string ticked =
      "# ===GOAL===\n- [x] **complete**\nA\n# ===GOAL===\n- [X] **COMPLETE**\n";
  write_file(file_, ticked);
  const ino_t before = inode_of(file_);
  // The file has two markers, so ordinal 5 matches nothing and is ignored without a warning.
  update_completion_file(file_, {0, 1, 5});
  EXPECT_EQ(read_file(file_), ticked);
  EXPECT_EQ(inode_of(file_), before);

  // With no ordinals, a missing file is no problem. The same path with {0} gives a warning in
  // ReadFailuresAreWarningsOnly.
  update_completion_file(dir_ / "missing.md", {});
  EXPECT_FALSE(fs::exists(dir_ / "missing.md"));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(CompletionMarks, RewritesAtomicallyKeepingTheMode) {
  write_file(file_, "# ===GOAL===\nA\n");
  fs::permissions(file_, fs::perms(0640));
  const ino_t before = inode_of(file_);
  update_completion_file(file_, {0});
  EXPECT_EQ(read_file(file_), "# ===GOAL===\n - [X] **Complete**\nA\n");
  // A new inode shows that the file was replaced, not written in place, which is why its mode has
  // to be carried over explicitly.
  EXPECT_NE(inode_of(file_), before);
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms(0640));
  // One directory entry means that no temporary file was left beside the goals file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(CompletionMarks, ReadFailuresAreWarningsOnly) {
  update_completion_file(dir_ / "missing.md", {0});
  EXPECT_FALSE(fs::exists(dir_ / "missing.md"));
  // The byte 0xFF cannot occur in UTF-8. The marker takes 12 bytes, its line break one, and "A "
  // two more, so the bad byte sits at offset 15, as the warning says.
  write_file(file_, "# ===GOAL===\nA \xff\n");
  update_completion_file(file_, {0});
  EXPECT_EQ(read_file(file_), "# ===GOAL===\nA \xff\n");
  EXPECT_THAT(log_.lines(),
              ElementsAre(StartsWith("WARNING Unable to read completion file " +
                                     (dir_ / "missing.md").string() + ": "),
                          "WARNING Unable to read completion file " + file_.string() + ": " +
                              file_.string() + " is not valid UTF-8 (byte offset 15)"));
}

TEST_F(CompletionMarks, AReadOnlyFileIsNotReplaced) {
  // Replacing a file by renaming needs write access to the folder, not to the file. With the
  // folder open to everyone, the file's own 0444 mode is the one thing that can stop the update.
  fs::permissions(dir_.path(), fs::perms(0777));
  const fs::path needs_change = dir_ / "open.md";
  const fs::path ticked = dir_ / "ticked.md";
  write_file(needs_change, "# ===GOAL===\nA\n");
  write_file(ticked, "# ===GOAL===\n- [x] **Complete**\nA\n");
  fs::permissions(needs_change, fs::perms(0444));
  fs::permissions(ticked, fs::perms(0444));
  // Permission bits do not hold back root, so the check has to run without those rights. The
  // lambda reports its result as a number, which the text at the end explains.
  run_unprivileged(
      [&] {
        LogCapture log("vilmep.goal_sequencer");
        update_completion_file(needs_change, {0});
        // Already ticked, so nothing has to be written and no warning is due. That leaves exactly
        // one line in the log, from the file above.
        update_completion_file(ticked, {0});
        if (read_file(needs_change) != "# ===GOAL===\nA\n") return 1;
        const std::vector<std::string> lines = log.lines();
        if (lines.size() != 1) return 2;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        if (lines[0].rfind(
                "WARNING Unable to write completion file " + needs_change.string() + ": ", 0) !=
            0) {
          return 3;
        }
        return 0;
      },
      "1: the file was changed, 2: not exactly one warning, 3: not the write warning");
}

// A goals file in the project whose folder became a link out since it was named: nothing outside
// is read or ticked.
TEST_F(CompletionMarks, AFolderSwappedForALinkLeadsNowhereOutside) {
  TempDir outside;
  SessionFixture session(dir_.path());
  fs::create_directory(dir_ / "plans");
  write_file(dir_ / "plans" / "goals.md", "# ===GOAL===\nA\n");
  write_file(outside / "goals.md", "# ===GOAL===\nA\n");
  // Resolved while plans is still a real folder. After the swap the same path leads through the
  // link into the outside folder.
  const fs::path named = fs::canonical(dir_ / "plans" / "goals.md");
  fs::rename(dir_ / "plans", dir_ / "kept");
  fs::create_directory_symlink(outside.path(), dir_ / "plans");
  update_completion_file(named, {0});
  // The outside file holds an unticked goal, so a followed link would show up here as an added
  // status line.
  EXPECT_EQ(read_file(outside / "goals.md"), "# ===GOAL===\nA\n");
  // Nothing may be created outside either, such as a temporary file for the replacement.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_THAT(log_.lines(),
              ElementsAre(StartsWith("WARNING Unable to read completion file " + named.string())));
}

TEST(CompletionOrdinals, FallBackToTheListPosition) {
  // Only a non-negative integer is accepted as _source_ordinal. The missing, -1, 1.0, true and "7"
  // values fall back to the list positions 2 to 6. Goal b is not complete and h has no flag, so
  // both are left out, yet they still take up a position.
  const Json goal_set = {
      {"goals",
       {Json{{"text", "a"}, {"complete", true}, {"_source_ordinal", 4}},
        Json{{"text", "b"}, {"complete", false}, {"_source_ordinal", 5}},
        Json{{"text", "c"}, {"complete", true}},
        Json{{"text", "d"}, {"complete", true}, {"_source_ordinal", -1}},
        Json{{"text", "e"}, {"complete", true}, {"_source_ordinal", 1.0}},
        Json{{"text", "f"}, {"complete", true}, {"_source_ordinal", true}},
        Json{{"text", "g"}, {"complete", true}, {"_source_ordinal", "7"}}, Json{{"text", "h"}}}}};
  // 4 appears twice, once as the ordinal of a and once as the position of e. The list is neither
  // sorted nor stripped of duplicates; update_completion_file copes with repeats.
  EXPECT_EQ(get_completed_goal_ordinals(goal_set), (std::vector<int>{4, 2, 3, 4, 5, 6}));
  EXPECT_THAT(get_completed_goal_ordinals(Json::object()), IsEmpty());
}

}  // namespace
}  // namespace vilmep::testing
