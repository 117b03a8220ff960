// How the index's readers open the index database: SQLite's integrity check of a file runs the
// first time the session reads that file as it stands, not on every read, so that a tool called
// many times (list_folder) does not scan the whole database each time. "As it stands" is the
// file's identity (device, inode) with its size and modification time, and those of its
// write-ahead log: a file set aside and rebuilt, changed in place, or replaced by another that
// reuses the inode number is checked again.
//
//   std::vector<Row> rows = co_await read_index(*db, [](DB& db) { return db.fetch_all(q); });
//
// Loop thread only (the session's record of sound files lives there).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/aio/awaitable.hpp"
#include "base/sqlite/folder_file.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

// The stamp of the database `db` and its write-ahead log at this moment (a link is not
// followed); none when the database cannot be examined.
std::optional<IndexFileStamp> index_file_stamp(const sqlite::FolderFile& db);

// Whether the file, as stamped, passed its integrity check earlier in this session.
bool is_index_file_sound(const IndexFileStamp& stamp);

// The file, as stamped, passed its integrity check (a read of it succeeded).
void note_index_file_sound(const IndexFileStamp& stamp);

// with_db over the database `db` for a body that answers a value, with the integrity check only
// when the session has not yet found the file, as it stands, sound. Throws what with_db throws
// (DBDamagedError for a damaged file).
template <class F>
auto read_index(sqlite::FolderFile db_file, F body) -> decltype(body(std::declval<DB&>())) {
  const std::optional<IndexFileStamp> stamp = index_file_stamp(db_file);
  DBOptions options;
  options.check_integrity = !stamp || !is_index_file_sound(*stamp);
  DB db(std::move(db_file), std::move(options));
  auto result = co_await with_db(std::move(db), std::move(body));
  if (stamp) note_index_file_sound(*stamp);
  co_return result;
}

}  // namespace vilmep
