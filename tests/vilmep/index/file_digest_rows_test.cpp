// The stored form of a file summary: the data_json bytes and the row an upsert leaves in a real
// index database.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/file_digest_internal.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using namespace file_digest_internal;

TEST(FileDigestRows, RecordIsOneLineWithItsKeyOrderAndUnescapedText) {
  json::Json record = json::Json::object();
  record["filepath"] = "src/\xc3\xa9.py";
  record["summary"] = "Caf\xc3\xa9 \"q\"\\ \n\t\x01";
  record["short_summary"] = "s";
  record["dependencies"] = json::Json::array({"x", "y"});
  record["functions"] = json::Json::array({json::Json::object({{"name", "f"}, {"summary", "g"}})});
  // A null value is written out as null; the key is not left out.
  record["num_lines"] = nullptr;
  // json.dumps(record, ensure_ascii=False)
  EXPECT_EQ(encode_record(record),
            "{\"filepath\": \"src/\xc3\xa9.py\", \"summary\": \"Caf\xc3\xa9 \\\"q\\\"\\\\ \\n\\t"
            "\\u0001\", \"short_summary\": \"s\", \"dependencies\": [\"x\", \"y\"], "
            "\"functions\": [{\"name\": \"f\", \"summary\": \"g\"}], \"num_lines\": null}");
}

// The defaulted comparison lets a whole vector of rows be checked at once, so a surplus row fails
// the test as well as a wrong value.
struct StoredDigestRow {
  std::string data_json;
  std::string checksum;
  std::string short_summary;
  std::int64_t size;
  std::int64_t mtime_ns;
  bool operator==(const StoredDigestRow&) const = default;
};

// Capturing the records by reference is sound because aio::run returns only with the finished
// result, while the parameter is still alive. The writer is started before the first row is
// written.
std::vector<StoredDigestRow> upsert_and_read(std::string path, std::vector<json::Json> records) {
  return aio::run(
      with_db(DB(path), [&records](DB& db) -> aio::Awaitable<std::vector<StoredDigestRow>> {
        co_await db.start_writer();
        std::int64_t n = 0;
        for (const json::Json& record : records) {
          // Each write gets its own snapshot values: the second has size 2, mtime 2000 and
          // checksum c2. The row read back therefore tells which write it came from.
          ++n;
          FileSnapshot snapshot{
              .size = n, .mtime_ns = 1000 * n, .checksum = "c" + std::to_string(n)};
          co_await write_summary_row(db, "a.py", record, snapshot);
        }
        std::vector<Row> rows = co_await db.fetch_all(
            "SELECT data_json, checksum, short_summary, size, mtime_ns FROM file_summaries");
        std::vector<StoredDigestRow> out;
        for (const Row& r : rows) {
          out.push_back({r["data_json"].as_text(), r["checksum"].as_text(),
                         r["short_summary"].as_text(), r["size"].as_int(), r["mtime_ns"].as_int()});
        }
        co_return out;
      }));
}

// The second record has no short_summary, and the column ends up empty instead of keeping "first":
// an upsert replaces the whole row and does not merge it with the old one.
TEST(FileDigestRows, UpsertKeepsOneRowPerPathWithTheLatestValues) {
  testing::TempDir dir;
  const json::Json first = {{"summary", "one"}, {"short_summary", "first"}};
  const json::Json second = {{"summary", "two"}, {"num_lines", 3}};
  EXPECT_EQ(upsert_and_read((dir / "index.sqlite").string(), {first, second}),
            (std::vector<StoredDigestRow>{
                {"{\"summary\": \"two\", \"num_lines\": 3}", "c2", "", 2, 2000}}));
}

}  // namespace
}  // namespace vilmep
