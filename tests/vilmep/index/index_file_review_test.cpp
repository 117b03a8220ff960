// The file-type review of first-time preparation: the count table, the ignore-pattern loop and
// full-auto acceptance, in a temporary project with a scripted terminal.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/index/index_bootstrap.hpp"
#include "vilmep/index/skipped_source_folders.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Paths = std::vector<std::string>;

// Only the last path component counts, so the dot in dir.d/file gives nothing. Several suffixes
// stay joined (data.tar.gz becomes *.tar.gz), a leading dot starts no suffix (.config.json gives
// *.json, .env gives none), and a bare trailing dot gives none either.
TEST(FileTypeLabels, SuffixesOfTheLastName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes/a.txt", "*.txt"},    {"pkg/data.tar.gz", "*.tar.gz"}, {"Makefile", "(no ext.)"},
      {".env", "(no ext.)"},       {"a/.gitignore", "(no ext.)"},   {".config.json", "*.json"},
      {"dir.d/file", "(no ext.)"}, {"name.", "(no ext.)"},
  };
  for (const auto& [path, label] : cases)
    EXPECT_EQ(extension_label(path), label) << path;
}

class FileReview : public ::testing::Test {
 protected:
  FileReview() : session_(dir_.path(), &app_) {}
  std::vector<Printed> printed_from(std::size_t start) const {
    return {app_.printed.begin() + static_cast<std::ptrdiff_t>(start), app_.printed.end()};
  }
  // The declaration order matters: session_ is built from dir_ and app_, so both must come before
  // it, and they are then destroyed after it.
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  LogCapture log_;
};

TEST_F(FileReview, CountTableIsSortedStablyInTwoColumns) {
  print_file_counts({"notes/a.txt", "notes/b.txt", "README.md", "docs/guide.md", "pkg/data.tar.gz",
                     "Makefile", ".env", "notes/c.txt"});
  ASSERT_EQ(app_.printed.size(), 4u);
  EXPECT_EQ(app_.printed[0],
            (Printed{"\n8 files found in `" + dir_.path().string() + "`", "green"}));
  EXPECT_EQ(app_.printed[1], (Printed{"\nFile counts by extension:\n", "bold"}));
  // Rows are filled left to right by falling count. *.md and (no ext.) both count 2, and *.md
  // comes first because README.md is listed before Makefile: ties keep the order of first
  // appearance.
  EXPECT_EQ(app_.printed[2].text,
            "  *.txt         3        *.md          2\n"
            "  (no ext.)     2        *.tar.gz      1");
  EXPECT_EQ(app_.printed[3].style, "yellow");

  app_.printed.clear();
  // A six-digit count is wider than the five places kept for counts, and three labels leave the
  // last row with one empty cell.
  Paths many(123456, "x.py");
  many.push_back("a.c");
  many.push_back("b.h");
  print_file_counts(many);
  // Labels here are four wide and counts five, so a cell is 4 + 1 + 5 = 10 characters. The missing
  // cell is still filled with blanks: the gap of 8 plus 10 gives the 18 spaces. The count 123456
  // is printed whole and makes its own row one character longer.
  EXPECT_EQ(app_.printed[2].text,
            "  *.py 123456        *.c      1\n  *.h      1" + std::string(18, ' '));
  // Clearing first makes the check below mean that an empty list prints nothing at all, not even
  // the heading.
  app_.printed.clear();
  print_file_counts({});
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(FileReview, CountTableQuotesLabelsThatWouldNotShowAsTheyAre) {
  print_file_counts({"a.py", "b.py", "x.\x1b[1mb", "y.c\nd"});
  ASSERT_EQ(app_.printed.size(), 4u);
  // Widths are measured on the quoted text. The label with the escape character takes 12
  // characters once quoted, so a cell is 12 + 1 + 5 = 18 wide and the empty one ends the row with
  // 8 + 18 blanks.
  EXPECT_EQ(app_.printed[2].text,
            "  *.py             2        '*.\\x1b[1mb'     1\n"
            "  '*.c\\nd'         1" +
                std::string(8 + 18, ' '));
}

TEST_F(FileReview, PatternsAreAppendedUntilTheUserAccepts) {
  write_file(dir_.path() / "a.py", "");
  write_file(dir_.path() / "b.md", "");
  write_file(dir_.path() / "c.json", "");
  // The config names just .gitignore, so the review also has to enter .vilmepignore in
  // ignore_files when it adds the first patterns.
  write_file(dir_.path() / ".vilmeprc", R"({"ignore_files": [".gitignore"]})");
  // The missing final newline is deliberate: the first appended pattern must still start on its
  // own line.
  write_file(dir_.path() / ".vilmepignore", "*.log # logs");
  // Each "n" takes the next entry of inputs and the review then asks again; "y" ends the loop and
  // returns the files left at that point.
  app_.choices = {"n", "n", "n", "y"};
  app_.inputs = {"*.md, *.md,\n *.log", " , ", "*.json"};
  std::optional<Paths> accepted = aio::run(prompt_file_analysis());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, (Paths{".vilmepignore", ".vilmeprc", "a.py"}));
  // The existing *.log is recognised despite its trailing comment and not written again. Patterns
  // are compared with the file, not with each other, so the *.md typed twice is appended twice.
  // The entry " , " holds no pattern and changes nothing.
  EXPECT_EQ(read_file(dir_.path() / ".vilmepignore"), "*.log # logs\n*.md\n*.md\n*.json\n");
  // The comma after .gitignore shows that the old entry was kept and another one follows it.
  EXPECT_THAT(read_file(dir_.path() / ".vilmeprc"), HasSubstr(R"(".gitignore",)"));
  EXPECT_THAT(read_file(dir_.path() / ".vilmeprc"), HasSubstr(R"(".vilmepignore")"));
  const std::string out = app_.printed_text();
  EXPECT_THAT(out, HasSubstr("\nAdded ignore patterns to .vilmepignore: *.md, *.md"));
  EXPECT_THAT(out, HasSubstr("\nAdded .vilmepignore to ignore_files in config."));
  EXPECT_THAT(out, HasSubstr("\nNo patterns entered. No changes made."));
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nAdded ignore patterns to .vilmepignore: *.json", "green"}));
}

// The ignore list is replaced by a new file renamed over it, never changed in place: one with
// another hard link (its content shared with a file outside) is refused and both stay as they were.
TEST_F(FileReview, PatternsAreNeverAddedThroughAHardLink) {
  TempDir outside;
  write_file(dir_.path() / "a.py", "");
  write_file(outside / "shared", "*.log\n");
  std::filesystem::create_hard_link(outside / "shared", dir_.path() / ".vilmepignore");
  // A refused write does not end the review: it asks again, and the "y" accepts the files as they
  // are.
  app_.choices = {"n", "y"};
  app_.inputs = {"*.md"};
  ASSERT_TRUE(aio::run(prompt_file_analysis()));
  // Unchanged content rules out a write in place. The link count below rules out the other way: a
  // new file renamed over the project's name would leave the shared file with one link instead of
  // two.
  EXPECT_EQ(read_file(outside / "shared"), "*.log\n");
  EXPECT_EQ(std::filesystem::hard_link_count(outside / "shared"), 2u);
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nFailed to add ignore patterns to .vilmepignore.", "yellow"}));
}

// A folder of source files that the rules leave out is named with its count and how to take it
// in, at any depth and by a folder's own .gitignore too; dependency stores, hidden folders, what
// lies in them, and folders without source files are not.
TEST_F(FileReview, FoldersOfSourceFilesThatTheRulesLeaveOutAreNamed) {
  for (const char* path :
       {"src/main.js", "lib/a.js", "lib/deep/b.ts", "lib/README.md", "node_modules/x/index.js",
        "logs/app.log", "docs/x.py", "packages/core/lib/c.js", "packages/core/gen/d.py",
        "packages/core/src/e.js", "tools/vendor/lib/f.js", ".config/lib/g.js"}) {
    write_file(dir_.path() / path, "");
  }
  // This rule lies in a nested folder and applies there because ignore_files lists .gitignore by
  // name; it is what leaves out packages/core/gen/.
  write_file(dir_.path() / "packages/core/.gitignore", "gen/\n");
  write_file(dir_.path() / ".vilmeprc", R"({"ignore_files": [".vilmepignore", ".gitignore"]})");
  write_file(dir_.path() / ".vilmepignore", "lib/\nnode_modules/\nlogs/\ndocs/*.py\n");
  app_.choices = {"n", "y"};
  app_.inputs = {"!lib/"};
  // lib/ counts a.js and deep/b.ts but not README.md, and its subfolder gets no line of its own.
  // The lib folders under tools/vendor and .config match the same rule but stay unnamed because of
  // where they lie.
  const Printed named{
      "\nThese folders hold source files but the ignore rules leave them out:"
      "\n  lib/ (2 source files)"
      "\n  packages/core/gen/ (1 source files)"
      "\n  packages/core/lib/ (1 source files)",
      "yellow"};
  std::optional<Paths> accepted = aio::run(prompt_file_analysis());
  ASSERT_TRUE(accepted);
  // The loop runs twice, but !lib/ takes the lib folders back in after the first round, so this
  // exact text can be printed just once.
  EXPECT_EQ(std::count(app_.printed.begin(), app_.printed.end(), named), 1);
  EXPECT_THAT(app_.printed,
              Contains(Printed{"To analyse one, press 'N' and enter it with a leading '!' (for "
                               "example !lib/).",
                               "yellow"}));
  EXPECT_THAT(*accepted, ::testing::IsSupersetOf({"lib/a.js", "lib/deep/b.ts", "src/main.js"}));
}

// Past kMostSkippedFolders named, the rest is said to be there, not counted.
TEST(SkippedSourceFolders, StopAtTheirBoundAndSaySo) {
  const TempDir dir;
  std::vector<std::string> left_out;
  // The <= makes one folder more than the bound, the smallest number that must set more.
  for (std::size_t i = 0; i <= kMostSkippedFolders; ++i) {
    const std::string folder = "p" + std::to_string(10 + i) + "/lib/";
    write_file(dir.path() / folder / "a.js", "");
    left_out.push_back(folder);
  }
  SkippedSourceFolders found = skipped_source_folders(dir.path(), left_out);
  EXPECT_EQ(found.folders.size(), kMostSkippedFolders);
  EXPECT_TRUE(found.more);
  // With exactly kMostSkippedFolders left the list is full but complete, so more has to be false.
  left_out.pop_back();
  found = skipped_source_folders(dir.path(), left_out);
  EXPECT_EQ(found.folders.size(), kMostSkippedFolders);
  EXPECT_FALSE(found.more);
}

TEST(SourceFileNames, ByTheirEnding) {
  for (const char* name : {"a.js", "b.py", "main.go", "x.tsx", "lib.rs", "k.hpp"})
    EXPECT_TRUE(is_source_file_name(name)) << name;
  // A name that is nothing but an ending (.js) or lacks the dot (js) does not count, nor do
  // documents, data and logs.
  for (const char* name : {"README.md", "data.json", ".js", "Makefile", "a.log", "js"})
    EXPECT_FALSE(is_source_file_name(name)) << name;
}

TEST_F(FileReview, AlreadyIgnoredPatternsAddNothing) {
  write_file(dir_.path() / "a.py", "");
  write_file(dir_.path() / ".vilmepignore", "*.log\n");
  app_.choices = {"n", "y"};
  // The pattern is already in the file, so the file stays byte for byte the same and the review
  // goes on to the next question.
  app_.inputs = {"*.log"};
  EXPECT_TRUE(aio::run(prompt_file_analysis()));
  EXPECT_EQ(read_file(dir_.path() / ".vilmepignore"), "*.log\n");
  EXPECT_THAT(app_.printed,
              Contains(Printed{"\nNo new ignore patterns were added to .vilmepignore.", "yellow"}));
}

TEST_F(FileReview, FullAutoAcceptsAtOnceAndEmptyProjectsGiveNothing) {
  // An empty project gives an empty list, not nullopt, which is the result of a cancelled review.
  // Callers can tell the two apart.
  EXPECT_EQ(aio::run(prompt_file_analysis()), Paths{});
  EXPECT_THAT(
      app_.printed,
      Contains(Printed{"\nNo files found in the project (empty or all files ignored).", "yellow"}));
  write_file(dir_.path() / "a.py", "");
  // No choice is scripted in this test: in full-auto mode the files must be accepted without a
  // question.
  get_workflow_state().issue->full_auto = true;
  EXPECT_EQ(aio::run(prompt_file_analysis()), Paths{"a.py"});
  EXPECT_THAT(app_.printed, Contains(Printed{"\nProceeding with initialisation", "green"}));
  EXPECT_TRUE(app_.choices.empty());
}

// The review says how many files the summaries will leave out for their size (sparse files: no
// disk is used), in the asked review and in full-auto mode alike.
TEST_F(FileReview, SaysHowManyFilesAreLeftOutForTheirSize) {
  write_file(dir_.path() / "a.py", "");
  for (const char* name : {"big.csv", "dump.sql"}) {
    write_file(dir_.path() / name, "");
    // The size is 1 GiB, 1024 times the limit of 1 MiB, set without writing any data.
    std::filesystem::resize_file(dir_.path() / name, std::uintmax_t{1} << 30);
  }
  const Printed expected{"\n2 files larger than 1 MiB will be left out of the analysis.", "yellow"};
  app_.choices = {"y"};
  EXPECT_TRUE(aio::run(prompt_file_analysis()));
  EXPECT_THAT(app_.printed, Contains(expected));
  // Without this the message from the first review would satisfy the check on the second.
  app_.printed.clear();
  get_workflow_state().issue->full_auto = true;
  EXPECT_TRUE(aio::run(prompt_file_analysis()));
  EXPECT_THAT(app_.printed, Contains(expected));
}

TEST_F(FileReview, CancelledPatternEntryAbortsTheReview) {
  write_file(dir_.path() / "a.py", "");
  app_.choices = {"n"};
  // The one scripted choice leads to the pattern prompt, which has no scripted input. Blocking
  // there keeps input_future pending so that the test can cancel it.
  app_.block_when_unscripted = true;
  // The app is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures live in the lambda object.
  auto body = [](FakeTerminalApp* app) -> aio::Awaitable<std::optional<Paths>> {
    // The review runs as its own task, so this coroutine can go on to watch the prompt and cancel
    // it.
    aio::Task<std::optional<Paths>> review = aio::spawn(prompt_file_analysis(), "review");
    // The future must exist and still be open before it is cancelled, since the prompt is reached
    // some time after the task is started.
    auto asking = [app] { return app->input_future && !app->input_future->done(); };
    const ::testing::AssertionResult asked = co_await test_support::co_eventually(asking);
    EXPECT_TRUE(asked);
    // ASSERT_TRUE cannot be used here because it returns with a plain return, which a coroutine
    // does not allow. The EXPECT_TRUE above has already recorded the failure.
    if (!asked) co_return std::nullopt;
    app->input_future->cancel();
    co_return co_await review;
  };
  EXPECT_EQ(aio::run(body(&app_)), std::nullopt);
}

}  // namespace
}  // namespace vilmep::testing
