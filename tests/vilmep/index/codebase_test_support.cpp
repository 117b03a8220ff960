/*
 * Builds the index database the tests read: one coroutine makes the folder, creates both tables,
 * inserts the given rows one by one and closes the connection.
 */
#include "tests/vilmep/index/codebase_test_support.hpp"

#include <memory>
#include <utility>

#include "base/sqlite/connection.hpp"

#include "vilmep/env.hpp"

namespace codebase_test {

aio::Awaitable<void> write_index(std::filesystem::path root, std::vector<SummaryRow> files,
                                 std::vector<SummaryRow> folders) {
  const std::filesystem::path path = root / vilmep::SUMMARIES_DB;
  std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<sqlite::Connection> conn = co_await sqlite::Connection::open(path.string());
  // Plain CREATE TABLE, so a root can be written once; a second call on it fails because the table
  // exists. A repeated rel_path in one list fails too, on the primary key.
  co_await conn->execute(
      "CREATE TABLE file_summaries (rel_path TEXT PRIMARY KEY, short_summary TEXT)");
  co_await conn->execute("CREATE TABLE folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT)");
  for (SummaryRow& row : files) {
    sqlite::Params params{std::move(row.rel_path), std::move(row.summary)};
    co_await conn->execute("INSERT INTO file_summaries VALUES (?, ?)", std::move(params));
  }
  for (SummaryRow& row : folders) {
    sqlite::Params params{std::move(row.rel_path), std::move(row.summary)};
    co_await conn->execute("INSERT INTO folder_summaries VALUES (?, ?)", std::move(params));
  }
  co_await conn->close();
}

}  // namespace codebase_test
