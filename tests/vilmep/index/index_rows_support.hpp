// A code-base index with the real file_summaries table and chosen rows, for the readers' tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/env.hpp"

namespace vilmep::testing {

// data_json is stored as given and not parsed, so a test can plant broken JSON to see how the
// readers treat it.
struct FileRow {
  std::string rel_path;
  std::string data_json;
  std::string short_summary;
};

// Creates <root>/.vilmep/codebase_index.sqlite holding `rows` in file_summaries.
inline aio::Awaitable<void> write_file_rows(std::filesystem::path root, std::vector<FileRow> rows) {
  const std::filesystem::path path = root / SUMMARIES_DB;
  // SQLite creates the database file but not its folder.
  std::filesystem::create_directories(path.parent_path());
  std::unique_ptr<sqlite::Connection> conn = co_await sqlite::Connection::open(path.string());
  // Without IF NOT EXISTS a second call on the same root fails, so all rows must be passed at
  // once.
  co_await conn->execute(
      "CREATE TABLE file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT NOT NULL, "
      "short_summary TEXT NOT NULL, checksum TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
      "mtime_ns INTEGER NOT NULL DEFAULT 0, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  co_await conn->execute(
      "CREATE TABLE folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL, "
      "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  // One transaction covers all inserts; otherwise SQLite would commit each row on its own, which
  // is slow for hundreds of rows.
  co_await conn->execute("BEGIN");
  for (FileRow& row : rows) {
    sqlite::Params params{std::move(row.rel_path), std::move(row.data_json),
                          std::move(row.short_summary)};
    // The fixed 'c' is there because checksum is NOT NULL without a default; size, mtime_ns and
    // updated_at fall back to theirs.
    co_await conn->execute(
        "INSERT INTO file_summaries(rel_path, data_json, short_summary, checksum) "
        "VALUES (?, ?, ?, 'c')",
        std::move(params));
  }
  co_await conn->execute("COMMIT");
  co_await conn->close();
}

}  // namespace vilmep::testing
