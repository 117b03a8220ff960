// The summary lookup: its targets, its batched statements, and the maps it answers from a real
// index file, including a missing, empty, damaged or oddly filled one.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/codebase_test_support.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using codebase_test::write_index;
using Paths = std::vector<std::string>;

// A prefix ends after each "/" of the path as written. So a path that ends in "/" includes itself,
// a top-level name has no prefix, and "a//b" yields both "a/" and "a//" because nothing is
// normalised.
TEST(CodebaseSummaryTargets, FolderPrefixesShallowestFirst) {
  const struct {
    const char* path;
    Paths prefixes;
  } cases[] = {
      {"src/app/main.py", {"src/", "src/app/"}},
      {"src/app/", {"src/", "src/app/"}},
      {"README.md", {}},
      {"/a", {"/"}},
      {"a//b", {"a/", "a//"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codebase_internal::directory_prefixes(c.path), c.prefixes) << c.path;
  }
}

// "src/" comes from the first two paths but is listed once, and the repeated "src/util.py" adds
// nothing. Top-level files contribute no folder.
TEST(CodebaseSummaryTargets, EachPathAndFolderOnceInFirstSeenOrder) {
  const auto targets = codebase_internal::gather_summary_targets(
      {"src/app/main.py", "src/util.py", "README.md", "src/util.py"});
  EXPECT_EQ(targets.files, (Paths{"src/app/main.py", "src/util.py", "README.md"}));
  EXPECT_EQ(targets.folders, (Paths{"src/", "src/app/"}));
  EXPECT_EQ(codebase_internal::gather_summary_targets({"a.py", "b.py"}).folders, Paths{});
}

sqlite::Row row(const std::string& rel_path, const std::string& summary) {
  // The column names are built once and shared by all rows; the values below must follow their
  // order.
  static const auto columns =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"rel_path", "s"});
  return sqlite::Row(columns, {rel_path, summary});
}

// Statements and their parameters as the lookup sends them; each statement answers, in reverse
// order, one row per bound path and a second row for the first path.
struct Recorder {
  // The two lists run in parallel: entry i of each belongs to the i-th statement sent.
  std::vector<std::string> statements;
  std::vector<std::vector<std::string>> params;

  codebase_internal::FetchAll fetch() {
    // The function captures this, so the Recorder must outlive its use. It is no coroutine itself:
    // it records the call at once and leaves only the finished rows to ready().
    return
        [this](std::string sql, sqlite::Params bound) -> aio::Awaitable<std::vector<sqlite::Row>> {
          statements.push_back(sql);
          std::vector<std::string> values;
          for (const sqlite::Value& v : bound.positional())
            values.push_back(v.as_text());
          params.push_back(values);
          std::vector<sqlite::Row> rows;
          // Reversed, so that passing the rows on as they arrive would fail the check of their
          // order.
          for (auto it = values.rbegin(); it != values.rend(); ++it)
            rows.push_back(row(*it, "first"));
          // The lookup must keep the first row of a path and drop this one, as well as the next,
          // whose path nobody asked for. front() needs at least one bound value, so no statement
          // may be sent for an empty list.
          rows.push_back(row(values.front(), "second"));
          rows.push_back(row("", "no path"));
          return ready(std::move(rows));
        };
  }
  // Taking the rows by value puts them in the coroutine's own frame, so they stay valid until it
  // is awaited.
  static aio::Awaitable<std::vector<sqlite::Row>> ready(std::vector<sqlite::Row> rows) {
    co_return rows;
  }
};

Paths numbered(std::size_t n) {
  Paths paths;
  for (std::size_t i = 0; i < n; ++i)
    paths.push_back("f" + std::to_string(i) + ".py");
  return paths;
}

// The counts sit on both sides of the limit: 100 paths fit one statement, 101 need a second with a
// single path, and none send no statement at all.
TEST(CodebaseSummaryBatches, AtMostOneHundredPathsPerStatementInOrder) {
  for (const auto& [count, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {0, {}}, {3, {3}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}}) {
    Recorder recorder;
    const Paths values = numbered(count);
    const std::vector<sqlite::Row> rows = aio::run(
        codebase_internal::fetch_rows(recorder.fetch(), "SELECT x WHERE p IN ({})", values));
    std::vector<std::size_t> seen;
    // Joining the batches again shows that no path is lost, repeated or moved at a batch border.
    Paths bound;
    for (const auto& p : recorder.params) {
      seen.push_back(p.size());
      bound.insert(bound.end(), p.begin(), p.end());
    }
    EXPECT_EQ(seen, sizes) << count;
    EXPECT_EQ(bound, values) << count;
    // Stops here on a mismatch, since the loop below indexes rows by count. For 101 paths the
    // recorder answers 102 and 3 rows, and 101 must remain.
    ASSERT_EQ(rows.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(rows[i]["rel_path"].as_text(), values[i]);
      EXPECT_EQ(rows[i]["s"].as_text(), "first");
    }
  }
  Recorder recorder;
  (void)aio::run(codebase_internal::fetch_rows(
      recorder.fetch(), "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN ({})",
      {"a/", "b/", "c/"}));
  // The "{}" becomes one "?" per path, so the paths travel as bound values and never as part of
  // the SQL text.
  EXPECT_EQ(recorder.statements,
            Paths{"SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (?,?,?)"});
}

class CodebaseSummaries : public ::testing::Test {
 protected:
  SummaryMaps lookup(Paths paths) { return aio::run(load_summary_maps(std::move(paths))); }
  fs::path index() const { return root_ / SUMMARIES_DB; }

  // Declared before session_, which takes its path: members are built in this order and destroyed
  // in reverse, so the folder outlives the session.
  testing::TempDir root_;
  testing::SessionFixture session_{root_.path()};
};

// A summary is usable only if it holds something besides whitespace: NULL, empty text and blanks,
// the Unicode space U+2003 included, count as absent. A usable one comes back untouched, with its
// own leading blanks and newline. "x" has no row and simply gets no entry.
TEST_F(CodebaseSummaries, AnswersUsableSummariesOfRequestedPaths) {
  aio::run(write_index(root_.path(),
                       {{"src/app/main.py", "Main."},
                        {"src/util.py", nullptr},
                        {"README.md", ""},
                        {"blank.py", " \t\r\n\u2003"},
                        {"kept.py", "  lead\n"},
                        {"other.py", "Not requested."}},
                       {{"src/", "Sources."}, {"src/app/", "\n"}, {"docs/", "Not requested."}}));
  const SummaryMaps maps = lookup(
      {"src/app/main.py", "src/util.py", "README.md", "blank.py", "kept.py", "src/util.py", "x"});
  EXPECT_EQ(maps.files, (SummaryMap{{"src/app/main.py", "Main."}, {"kept.py", "  lead\n"}}));
  EXPECT_EQ(maps.folders, (SummaryMap{{"src/", "Sources."}}));
}

// 250 files exceed the limit of 100 per statement, so the map must be merged from several answers,
// while all of them share the single folder "pkg/".
TEST_F(CodebaseSummaries, ReadsManyPathsInBatches) {
  std::vector<codebase_test::SummaryRow> rows;
  SummaryMap expected;
  for (const std::string& path : numbered(250)) {
    rows.push_back({"pkg/" + path, "About " + path});
    expected.emplace("pkg/" + path, "About " + path);
  }
  aio::run(write_index(root_.path(), rows, {{"pkg/", "Package."}}));
  Paths paths;
  for (const auto& r : rows)
    paths.push_back(r.rel_path);
  const SummaryMaps maps = lookup(paths);
  EXPECT_EQ(maps.files, expected);
  EXPECT_EQ(maps.folders, (SummaryMap{{"pkg/", "Package."}}));
}

// Opening a SQLite database can create the file, so a lookup must not get that far: not even the
// folder of the index may appear.
TEST_F(CodebaseSummaries, AMissingIndexIsNeverCreated) {
  const SummaryMaps maps = lookup({"src/a.py"});
  EXPECT_TRUE(maps.files.empty() && maps.folders.empty());
  EXPECT_FALSE(fs::exists(root_ / VILMEP_DIR));
}

TEST_F(CodebaseSummaries, NothingToLookUpLeavesTheIndexUntouched) {
  testing::write_file(index(), "");
  const SummaryMaps maps = lookup({});
  EXPECT_TRUE(maps.files.empty() && maps.folders.empty());
  EXPECT_EQ(fs::file_size(index()), 0u);  // no database object prepared it
}

// Damage costs only the summaries, never the call. The second content starts like a SQLite header
// but ends after 15 bytes.
TEST_F(CodebaseSummaries, AnUnreadableIndexGivesEmptyMaps) {
  for (const std::string& content : {std::string(4096, 'x'), std::string("SQLite format 3")}) {
    testing::write_file(index(), content);
    const SummaryMaps maps = lookup({"src/a.py"});
    EXPECT_TRUE(maps.files.empty() && maps.folders.empty());
  }
  // The file has to go first, as a folder of the same name now takes its place.
  fs::remove(index());
  fs::create_directories(index());
  EXPECT_TRUE(lookup({"src/a.py"}).files.empty());
}

// One bad text empties the whole answer, the good "a.py" included. The second lookup does not ask
// for "b.py", so the bad row does no harm there.
TEST_F(CodebaseSummaries, StoredTextThatIsNotUtf8GivesEmptyMaps) {
  aio::run(write_index(root_.path(), {{"a.py", "ok"}, {"b.py", "caf\xe9"}}, {}));
  EXPECT_TRUE(lookup({"a.py", "b.py"}).files.empty());
  EXPECT_EQ(lookup({"a.py"}).files, (SummaryMap{{"a.py", "ok"}}));
}

// Unlike an unreadable index, a missing session is not turned into empty maps; the error reaches
// the caller.
TEST(CodebaseSummariesState, FailsBeforeTheSessionExists) {
  try {
    (void)aio::run(load_summary_maps({"a.py"}));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Session state has not been initialized.");
  }
}

}  // namespace
}  // namespace vilmep
