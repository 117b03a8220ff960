/*
 * Checks the text the digest tool answers for a list of paths, against a real SQLite index in a
 * temporary folder. write_digests builds that index, and the fixture's fetch wraps the paths in
 * the argument object and runs the tool to its end. The session is opened on the same folder, so
 * the index must be written below dir_. Later tests overwrite bytes of the database file directly,
 * to tell a damaged index from one that has no row for a path.
 */
#include "vilmep/index/fetch_file_digests.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/env.hpp"
#include "vilmep/index/digest_loader.hpp"
#include "vilmep/index/index_damage.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

// Creates the index with a file_summaries table holding (rel_path, data_json) rows.
aio::Awaitable<void> write_digests(fs::path root,
                                   std::vector<std::pair<std::string, std::string>> rows) {
  const fs::path path = root / SUMMARIES_DB;
  fs::create_directories(path.parent_path());
  std::unique_ptr<sqlite::Connection> conn = co_await sqlite::Connection::open(path.string());
  co_await conn->execute("CREATE TABLE file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT)");
  // One transaction for all rows, so a large index is written without a commit per row; the commit
  // below must come before the close, or the rows are lost.
  co_await conn->execute("BEGIN;");
  for (auto& [rel_path, data] : rows) {
    sqlite::Params params{std::move(rel_path), std::move(data)};
    co_await conn->execute("INSERT INTO file_summaries VALUES (?, ?)", std::move(params));
  }
  co_await conn->commit();
  co_await conn->close();
}

class FetchFileDigestsTest : public ::testing::Test {
 protected:
  std::string fetch(json::Json filepaths) {
    return aio::run(fetch_file_digests(json::Json{{"filepaths", std::move(filepaths)}}));
  }
  // The session is built from this folder's path, so dir_ has to be declared first.
  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

// The repeated "x" is answered once, at its first place, and null becomes the key "null". Broken
// JSON, a list and an empty object all read as no summary. Paths are matched as written:
// "./src/a.py" does not find the row of "src/a.py".
TEST_F(FetchFileDigestsTest, AnswersStoredRecordsInRequestOrderOnOneLine) {
  aio::run(write_digests(
      dir_.path(),
      {{"src/a.py",
        R"({"summary": "Gr\u00fc\u00dfe", "functions": [{"name": "f", "summary": "s"}], "num_lines": 3})"},
       {"bad.py", "{not json"},
       {"list.py", "[1]"},
       {"empty.py", "{}"},
       {"other.py", R"({"summary": "not asked for"})"}}));
  LogCapture log;
  const std::string none = "\"No summary found for this file.\"";
  EXPECT_EQ(fetch({"x", "src/a.py", "x", nullptr, "bad.py", "list.py", "empty.py", "./src/a.py"}),
            "{\"x\": " + none +
                ", \"src/a.py\": {\"summary\": \"Gr\u00fc\u00dfe\", \"functions\": [{\"name\": "
                "\"f\", \"summary\": \"s\"}], \"num_lines\": 3}, \"null\": " +
                none + ", \"bad.py\": " + none + ", \"list.py\": " + none +
                ", \"empty.py\": " + none + ", \"./src/a.py\": " + none + "}");
  // The log shows the request as it came, with the repeated path still in it.
  EXPECT_EQ(log.lines().front(),
            "INFO [TOOL] fetch_file_digests(['x', 'src/a.py', 'x', None, 'bad.py', 'list.py', "
            "'empty.py', './src/a.py'])");
  EXPECT_EQ(fetch(json::Json::array()), "{}");
  // Five rows are stored, but the loader leaves out the broken, the list and the empty one.
  const json::Json all = aio::run(digest_loader());
  EXPECT_EQ(all.size(), 2U);
  EXPECT_TRUE(all.contains("src/a.py") && all.contains("other.py"));
}

TEST_F(FetchFileDigestsTest, WithoutAnIndexEveryPathHasNoSummary) {
  EXPECT_EQ(fetch({"a.py"}), "{\"a.py\": \"No summary found for this file.\"}");
  // Asking must not create an empty database as a side effect.
  EXPECT_FALSE(fs::exists(dir_.path() / SUMMARIES_DB));
}

TEST_F(FetchFileDigestsTest, ANumberAmongThePathsGivesTheFailureText) {
  LogCapture log;
  EXPECT_EQ(fetch({"a.py", 3}), "Error getting file summaries.");
  EXPECT_EQ(fetch("a.py"), "Error getting file summaries.");
  // Two lines for each of the two failed calls, so index 1 is the first call's error.
  ASSERT_EQ(log.lines().size(), 4U);
  EXPECT_TRUE(log.lines()[1].starts_with(
      "ERROR [TOOL]: fetch_file_digests : Error getting file summaries."));
  // A missing "filepaths" key is a caller's mistake and throws, whereas a wrong value inside it
  // gives the failure text.
  EXPECT_THROW(aio::run(fetch_file_digests(json::Json::object())), std::invalid_argument);
}

// One page in the middle of the index overwritten: the tool answers how to rebuild it instead of
// "No summary found" for every file, and /reindex's first step moves the damaged file aside.
TEST_F(FetchFileDigestsTest, ADamagedIndexIsReportedWithHowToRebuildIt) {
  std::vector<std::pair<std::string, std::string>> rows;
  // Each record is 215 bytes, so 400 of them hold 86,000 bytes of JSON, well over the eight pages
  // asserted below.
  for (int i = 0; i < 400; ++i)
    rows.emplace_back("f" + std::to_string(i) + ".py",
                      "{\"summary\": \"" + std::string(200, 's') + "\"}");
  aio::run(write_digests(dir_.path(), std::move(rows)));
  const fs::path db = dir_.path() / SUMMARIES_DB;
  const std::uintmax_t size = fs::file_size(db);
  // More than eight pages puts the overwritten page at number 4 or later, counted from 0, so the
  // header in page 0 stays intact and the damage lies further in.
  ASSERT_GT(size, 8u * 4096u);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Integer division gives the start of a page: a file of 24 pages is overwritten from 12 * 4096
    // = 49152.
    f.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  EXPECT_EQ(fetch({"f1.py"}),
            "The code-base index (.vilmep/codebase_index.sqlite) is damaged and was not used. Run "
            "/reindex to rebuild it.");
  // The first call moves the file and answers true; after that the index counts as absent, and the
  // second call below has nothing to move and answers false.
  EXPECT_TRUE(aio::run(set_aside_damaged_index()));
  EXPECT_TRUE(fs::exists(dir_.path() / ".vilmep/codebase_index.sqlite.damaged"));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(fetch({"f1.py"}), R"({"f1.py": "No summary found for this file."})");
  EXPECT_FALSE(aio::run(set_aside_damaged_index()));
}

// A sound index, read once, then damaged in place (the same file, the same inode): the next answer
// names the damage instead of "No summary found".
TEST_F(FetchFileDigestsTest, AnIndexDamagedAfterItsCheckIsNamedNotReadAsEmpty) {
  aio::run(write_digests(dir_.path(), {{"a.py", R"({"summary": "A"})"}}));
  // This read has to succeed first: it is what makes the later damage happen after the index was
  // found sound.
  ASSERT_EQ(fetch({"a.py"}), R"({"a.py": {"summary": "A"}})");
  const fs::path db = dir_.path() / SUMMARIES_DB;
  struct stat before {};
  ASSERT_EQ(::lstat(db.c_str(), &before), 0);
  {
    // Opening with both in and out keeps the content and the length; out alone would truncate the
    // file.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(100, '\0');  // the header
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  struct stat after {};
  ASSERT_EQ(::lstat(db.c_str(), &after), 0);
  // Guards the test itself: with a new inode the file would count as replaced, which is another
  // case.
  ASSERT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fetch({"a.py"}),
            "The code-base index (.vilmep/codebase_index.sqlite) is damaged and was not used. Run "
            "/reindex to rebuild it.");
}

}  // namespace
}  // namespace vilmep::testing
