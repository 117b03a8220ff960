// The readers of the code-base index: stored records, short summaries, the manifest and the
// code-base listing.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/env.hpp"
#include "vilmep/index/brief_digest_loader.hpp"
#include "vilmep/index/digest_loader.hpp"
#include "vilmep/index/manifest_builder.hpp"
#include "vilmep/index/tree_listing.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/index_rows_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Paths = std::vector<std::string>;

// The record gathers the uneven cases of a detailed summary: a blank dependency and a nameless
// function are dropped, a function with a blank summary is kept with a substitute text, and a
// num_lines of 0 is still shown.
const char* kFull =
    R"({"filepath": "src/a.py", "summary": "Parses input.\nTwice.", "short_summary": "Parser",
        "dependencies": ["os", " ", "re"], "functions": [{"name": "parse", "summary": "Parses."},
        {"name": "", "summary": "x"}, {"name": "blank", "summary": "  "}], "num_lines": 0})";

class IndexReaders : public ::testing::Test {
 protected:
  IndexReaders() : session_(dir_.path()) {}
  // Call this at most once in a test: write_file_rows creates its tables unconditionally, so a
  // second call on the same folder fails.
  void rows(std::vector<FileRow> r) { aio::run(write_file_rows(dir_.path(), std::move(r))); }
  std::filesystem::path db_path() const { return dir_.path() / SUMMARIES_DB; }

  TempDir dir_;
  SessionFixture session_;
  // The level is lowered to INFO because the message about a missing index is logged there.
  LogCapture log_{"", logging::kInfo};
};

TEST_F(IndexReaders, MissingIndexReadsAsEmptyAndCreatesNothing) {
  EXPECT_EQ(aio::run(digest_loader()), json::Json::object());
  EXPECT_EQ(aio::run(digest_loader(Paths{"a"})), json::Json::object());
  EXPECT_EQ(aio::run(brief_digest_loader()), json::Json::object());
  EXPECT_EQ(aio::run(manifest_builder(Paths{"a"})), "- a : Unable to retrieve summary");
  // Opening a SQLite database for writing would create the file, so a reader has to notice that it
  // is missing before it opens it.
  EXPECT_FALSE(std::filesystem::exists(db_path()));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / VILMEP_DIR));
  // The four reads above log this message twice in all.
  EXPECT_THAT(log_.lines(), ElementsAre("INFO Summaries DB " + db_path().string() +
                                            " not found. Returning empty summaries.",
                                        "INFO Summaries DB " + db_path().string() +
                                            " not found. Returning empty summaries."));
}

TEST_F(IndexReaders, UnusableRecordsAreLeftOut) {
  rows({{"good", R"({"summary": "s"})", "short"},
        {"broken", "{not json", ""},
        {"array", "[1]", "x"},
        {"empty", "{}", "x"},
        {"null", "null", "x"}});
  EXPECT_EQ(aio::run(digest_loader()), json::parse(R"({"good": {"summary": "s"}})"));
  // Only text that fails to parse is logged. The array, the empty object and null are valid JSON
  // without a usable record and are dropped silently.
  EXPECT_THAT(log_.lines(), ElementsAre(HasSubstr("ERROR Invalid JSON for entry broken: ")));
  // The short summaries come from their own column whatever data_json holds, so all five rows
  // appear, the empty text included.
  EXPECT_EQ(
      aio::run(brief_digest_loader()),
      json::parse(R"({"good": "short", "broken": "", "array": "x", "empty": "x", "null": "x"})"));
}

TEST_F(IndexReaders, PathListsAreReadInBatchesAndMatchedExactly) {
  std::vector<FileRow> stored;
  Paths wanted;
  for (int i = 0; i < 250; ++i) {
    const std::string path = "src/f" + std::to_string(i) + ".py";
    stored.push_back({path, R"({"n": )" + std::to_string(i) + "}", "brief " + std::to_string(i)});
    wanted.push_back(path);
  }
  rows(std::move(stored));
  // These four extra paths add no keys: 254 are asked for and 250 come back. The repeat falls on a
  // key already there, and the others differ from the stored spelling or are not stored.
  wanted.push_back("src/f3.py");    // a repeat
  wanted.push_back("./src/f4.py");  // spelled differently
  wanted.push_back("SRC/f5.py");
  wanted.push_back("src/missing.py");
  const json::Json records = aio::run(digest_loader(wanted));
  ASSERT_EQ(records.size(), 250u);
  EXPECT_EQ(records["src/f249.py"]["n"], 249);
  const json::Json briefs = aio::run(brief_digest_loader(wanted));
  ASSERT_EQ(briefs.size(), 250u);
  EXPECT_EQ(briefs["src/f0.py"], "brief 0");
  // An empty list asks for no records, unlike a call without a list, which reads the whole index.
  EXPECT_EQ(aio::run(digest_loader(Paths{})), json::Json::object());
}

TEST_F(IndexReaders, ManifestKeepsTheCallersOrderAndRepeats) {
  rows({{"a.py", "{}", "Alpha"}, {"b.py", "{}", ""}});
  // A stored but empty summary leaves the text after the colon blank, whereas a path without a row
  // gets the failure text. The repeated b.py is written twice, as the caller gave it.
  EXPECT_EQ(aio::run(manifest_builder(Paths{"b.py", "x.py", "a.py", "b.py"})),
            "- b.py : \n- x.py : Unable to retrieve summary\n- a.py : Alpha\n- b.py : ");
  EXPECT_EQ(aio::run(manifest_builder(Paths{})), "");
  // Here a missing list gives an empty manifest and not one of the whole index, as digest_loader
  // would.
  EXPECT_EQ(aio::run(manifest_builder(std::nullopt)), "");
}

TEST_F(IndexReaders, ListingShowsTheTreeAndTheTargetsDetails) {
  rows({{"src/a.py", kFull, "Parser"}});
  const Paths files = {"src/b.py", "src/a.py", "docs/x.md"};
  // Entries are sorted by name whatever the order of files, and b.py has no row, so it stands
  // without a colon.
  EXPECT_EQ(aio::run(tree_listing(files)),
            "# Codebase File Structure\n./\n├── docs/\n│   └── x.md\n└── src/\n    ├── a.py: "
            "Parser\n    └── b.py");
  // Empty lists act like absent ones; an empty pattern list must not filter out every file.
  EXPECT_EQ(aio::run(tree_listing(files, Paths{}, Paths{}, Paths{})),
            aio::run(tree_listing(files)));
  const std::string listing =
      aio::run(tree_listing(files, Paths{"zzz.py", "src/a.py", "zzz.py"}, Paths{"src/**"}));
  EXPECT_EQ(listing,
            "# Codebase File Structure\n./\n└── src/\n    ├── a.py: Parser\n    └── b.py\n\n"
            "# Detailed File Summaries\n\n"
            "## src/a.py\n\n**File Summary**:\nParses input.\nTwice.\n\n**Dependencies**:\n"
            "  - os\n  - re\n\n**Functions:**\n  - **parse**: Parses.\n"
            "  - **blank**: No summary provided.\n\n**Num Lines**: 0\n\n\n"
            "## zzz.py\nNo summary data available.");
}

TEST_F(IndexReaders, LargeProjectsAreListedByFolder) {
  Paths files;
  for (int i = 0; i < 5000; ++i)
    files.push_back("src/f" + std::to_string(i) + ".py");
  // 5000 files is the largest project still listed by file name; one more switches to counts per
  // folder, with no file names left.
  EXPECT_THAT(aio::run(tree_listing(files)), HasSubstr("f4999.py"));
  files.push_back("src/extra.py");
  const std::string listing = aio::run(tree_listing(files));
  EXPECT_THAT(listing, ::testing::StartsWith("# Codebase File Structure\n./\n"));
  EXPECT_THAT(listing, HasSubstr("5001 files"));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr(".py")));
}

TEST(ListingBlocks, EmptyPartsHaveTheirOwnTexts) {
  const json::Json subset = json::parse(R"({
      "b": {"summary": "   ", "dependencies": [" "], "functions": [{"summary": "no name"}]},
      "a": {"summary": "S", "dependencies": [], "functions": null},
      "c": {}})");
  // An empty or null list reads "None listed", while a list whose entries are all blank or
  // nameless has a text of its own. An empty record is reduced to one line, and the blocks are
  // ordered by path.
  EXPECT_EQ(build_summaries_string(subset),
            "## a\n\n**File Summary**:\nS\n\n**Dependencies**: None listed.\n\n**Functions:** "
            "None listed.\n\n\n## b\n\n**File Summary**: Not provided.\n\n**Dependencies**:\n"
            "  None specified.\n\n**Functions:**\n  None listed or all unnamed.\n\n\n## c\nNo "
            "summary data available.");
}

}  // namespace
}  // namespace vilmep::testing
