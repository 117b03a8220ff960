// Token-bounded groups of files and the batch prompt built from a group's files.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/index/file_digest_internal.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;
using Groups = std::vector<std::vector<std::string>>;
using Counts = std::vector<std::optional<std::int64_t>>;

// The budget is 10000. In "mixed sizes" f0 and f1 make 9000, and f2 would make 11000, so it starts
// a new group. f3 exceeds the budget and stands alone. f4 and f6 make exactly 10000, which still
// fits, and the empty f5 between them does not close their group.
TEST(FileDigestBatches, GroupsGreedilyInInputOrderWithinTheBudget) {
  const struct {
    const char* what;
    Counts counts;
    Groups groups;
  } cases[] = {
      {"mixed sizes",
       {4000, 5000, 2000, 12000, 3000, 0, 7000},
       {{"f0", "f1"}, {"f2"}, {"f3"}, {"f4", "f6"}}},
      {"a file at the budget takes no company", {10000, 1}, {{"f0"}, {"f1"}}},
      {"a file above the budget first", {20000, 5, 5}, {{"f0"}, {"f1", "f2"}}},
      {"a file above the budget closes the group before it",
       {5, 10001, 5},
       {{"f0"}, {"f1"}, {"f2"}}},
      {"missing and empty files are in no group", {std::nullopt, 0, 3}, {{"f2"}}},
      {"only empty files", {0, 0}, {}},
      {"no files", {}, {}},
  };
  for (const auto& c : cases) {
    // File i is named "f" plus i, which ties each name in the expected groups to its place in
    // counts.
    std::vector<std::string> files;
    for (std::size_t i = 0; i < c.counts.size(); ++i)
      files.push_back("f" + std::to_string(i));
    // A new capture for each case, because the same file names come back in every one.
    testing::LogCapture log;
    EXPECT_EQ(group_counted_files(files, c.counts, 10000), c.groups) << c.what;
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      const std::vector<std::string> lines = log.lines();
      // For a file with tokens this is the skip message that must not appear; the comparison below
      // checks presence and absence alike.
      const std::string expected =
          !c.counts[i] ? "WARNING File missing during grouping: f" + std::to_string(i)
                       : "DEBUG Skipping 0-token file: f" + std::to_string(i);
      const bool logged = std::find(lines.begin(), lines.end(), expected) != lines.end();
      // The test for a missing count comes first, so an empty optional is never dereferenced.
      EXPECT_EQ(logged, !c.counts[i] || *c.counts[i] == 0) << c.what << " f" << i;
    }
  }
}

TEST(FileDigestBatches, GroupTextFramesEachReadableFileAndSkipsTheOthers) {
  testing::TempDir dir;
  testing::write_file(dir / "a.txt", "first line\n\n");
  testing::write_file(dir / "sub/b.txt", "  only\r\n");
  // A folder under a file's name makes the read fail; the group must go on with the file after it.
  fs::create_directories(dir / "c.txt");
  testing::LogCapture log;
  const GroupContents got = get_file_group_contents({"a.txt", "c.txt", "sub/b.txt"}, dir.path());
  // Blank space around each file's content is trimmed: the second newline of a.txt and the indent
  // and CRLF of b.txt are gone.
  EXPECT_EQ(got.text, "a.txt\n```\nfirst line\n```\n\nsub/b.txt\n```\nonly\n```\n\n");
  EXPECT_EQ(got.snapshots.size(), 2u);
  // Snapshots describe the file on disk, not the trimmed text: a.txt keeps its blank second line,
  // and "  only\r\n" is 2 + 4 + 2 = 8 bytes.
  EXPECT_EQ(got.snapshots.at("a.txt").num_lines, 2);
  EXPECT_EQ(got.snapshots.at("sub/b.txt").size, 8);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("ERROR Error reading file " +
                                         fs::canonical(dir / "c.txt").string() +
                                         " in get_file_group_contents: "));

  const std::string prompt = batch_prompt(got.text);
  // The prompts are compared at their start and end, where the inserted values and the exact line
  // breaks matter.
  EXPECT_TRUE(prompt.starts_with(
      "\nI require summaries for a set of files from a codebase that will be used \n"));
  EXPECT_TRUE(
      prompt.ends_with("=============\nFILE CONTENTS\n=============\n\na.txt\n```\n"
                       "first line\n```\n\nsub/b.txt\n```\nonly\n```\n\n\n"));
}

TEST(FileDigestBatches, PromptsOfOneFileAndOfChunks) {
  // Empty content still gets its own line between the fences.
  const std::string single = single_file_prompt("e.txt", "");
  EXPECT_TRUE(
      single.starts_with("\nThe contents of a file from a codebase are provided below. "
                         "Use the\n"));
  EXPECT_TRUE(
      single.ends_with("its output as your final response.\n\nFilepath: e.txt\n\n```\n"
                       "\n```\n"));
  // The chunk number is printed as passed, so callers count from 1.
  const std::string chunk = chunk_prompt(1, 3, "big.txt", "tokens");
  EXPECT_TRUE(
      chunk.starts_with("\nThe following is chunk 1 of 3 from the file: big.txt.\n"
                        "If the file chunk contains code,"));
  EXPECT_NE(chunk.find("\n  - The summary should describe what the code does; DO NOT include "
                       "code.\n  \n"),
            std::string::npos);
  EXPECT_TRUE(chunk.ends_with("File Chunk Contents:\n```\ntokens\n```\n"));
  const std::string combining = combining_prompt("big.txt", "one\n---\ntwo");
  EXPECT_TRUE(combining.starts_with(
      "\nThe following are summaries of sequential overlapping chunks of a\nlarge file (big.txt). "
      "Combine the following summaries into one concise\nfinal summary that adheres"));
  EXPECT_TRUE(
      combining.ends_with("===============\nCHUNK SUMMARIES\n===============\n\none\n---\n"
                          "two\n\n"));
}

// The overlap is a tenth of the size, rounded down: 85 gives 8, hence a step of 77. For 20 tokens
// in chunks of 10 the starts are 0, 9 and 18; 19 tokens need only two chunks, since the second
// ends exactly at 19.
TEST(FileDigestBatches, ChunkPlansOverlapByATenth) {
  const struct {
    std::int64_t total;
    std::int64_t size;
    std::int64_t overlap;
    std::int64_t chunks;
    std::pair<std::int64_t, std::int64_t> last;
  } cases[] = {
      {10, 10, 1, 1, {0, 10}},
      {11, 10, 1, 2, {9, 11}},
      {19, 10, 1, 2, {9, 19}},
      {20, 10, 1, 3, {18, 20}},
      {85, 85, 8, 1, {0, 85}},
      {86, 85, 8, 2, {77, 86}},
      {80001, 80000, 8000, 2, {72000, 80001}},
  };
  for (const auto& c : cases) {
    const ChunkPlan plan = plan_chunks(c.total, c.size);
    EXPECT_EQ(plan.overlap, c.overlap) << c.total << "/" << c.size;
    EXPECT_EQ(plan.step, c.size - c.overlap) << c.total << "/" << c.size;
    EXPECT_EQ(plan.num_chunks, c.chunks) << c.total << "/" << c.size;
    // The last range is cut at the total instead of running a full chunk size: 11 tokens end with
    // 9 to 11.
    EXPECT_EQ(plan.range(plan.num_chunks - 1, c.total), c.last) << c.total << "/" << c.size;
    EXPECT_EQ(plan.range(0, c.total).first, 0);
  }
}

}  // namespace
}  // namespace vilmep
