// How the index's readers open the index database: SQLite's integrity check of a file runs the
// first time the session reads that file (known by its device and inode), not on every read, so
// that a tool called many times (list_folder) does not scan the whole database each time. A file
// set aside and rebuilt is another file and is checked again.
//
//   std::vector<Row> rows = co_await read_index(*db_path, [](DB& db) { return db.fetch_all(q); });
//
// Loop thread only (the session's record of sound files lives there).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/aio/awaitable.hpp"

#include "vilmep/db/db.hpp"

namespace vilmep {

// The device and inode of an index database file.
using IndexFileId = std::pair<std::uint64_t, std::uint64_t>;

// The identity of the file at `db_path` (a link is not followed); none when it cannot be examined.
std::optional<IndexFileId> index_file_id(const std::filesystem::path& db_path);

// Whether the file passed its integrity check earlier in this session.
bool is_index_file_sound(const IndexFileId& id);

// The file passed its integrity check (a read of it succeeded).
void note_index_file_sound(const IndexFileId& id);

// with_db over the database at `db_path` for a body that answers a value, with the integrity
// check only when the session has not yet found this file sound. Throws what with_db throws
// (DBDamagedError for a damaged file).
template <class F>
auto read_index(std::filesystem::path db_path, F body) -> decltype(body(std::declval<DB&>())) {
  const std::optional<IndexFileId> id = index_file_id(db_path);
  DBOptions options;
  options.check_integrity = !id || !is_index_file_sound(*id);
  DB db(db_path.string(), std::move(options));
  auto result = co_await with_db(std::move(db), std::move(body));
  if (id) note_index_file_sound(*id);
  co_return result;
}

}  // namespace vilmep
