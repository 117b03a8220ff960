// A damaged index database: how the user hears of it, and how /reindex starts again from an empty
// one. Readers of the index never answer from a damaged file: they report it and carry on
// without summaries, or answer the tool with the same text.
//
//   try { ... co_await db.fetch_all(...); } catch (const DBDamagedError& e) {
//   report_damaged_index(e); } co_await set_aside_damaged_index();   // /reindex, before it
//   rebuilds
//
// Loop thread only.
#pragma once

#include <stdexcept>
#include <string>

#include "base/aio/awaitable.hpp"

namespace vilmep {

class DBDamagedError;

// A reader's answer for a damaged index: damaged_index_message().
class IndexDamagedError : public std::runtime_error {
 public:
  IndexDamagedError();
};

// "The code-base index (.vilmep/codebase_index.sqlite) is damaged and was not used. Run /reindex
// to rebuild it."
std::string damaged_index_message();

// Logs the damage and shows damaged_index_message() in red.
void report_damaged_index(const DBDamagedError& error);

// When the project's index database is damaged, moves it (and its "-wal" and "-shm" files) aside
// to "<name>.damaged", replacing an earlier such copy, and says so in yellow; answers whether it
// did. A database that is missing or sound is left as it is.
aio::Awaitable<bool> set_aside_damaged_index();

}  // namespace vilmep
