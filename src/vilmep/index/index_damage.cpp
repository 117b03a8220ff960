/*
 * Detects a damaged index database, words the message about it, and moves the file out of the way
 * so that a new one can be built. The check opens the database and runs a trivial query, taking
 * only DBDamagedError as proof of damage. The move then works through the folder descriptor
 * obtained with the database, not through a path looked up again.
 */
#include "vilmep/index/index_damage.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/aio/cancel.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDamagedSuffix = ".damaged";

// Opens the database and reads from it: the first connection runs the integrity check.
aio::Awaitable<bool> index_is_damaged(sqlite::FolderFile db_file) {
  // Other errors pass through to the caller, so a database that merely fails to open is not moved.
  try {
    co_await with_db(DB(std::move(db_file)), [](DB& db) -> aio::Awaitable<void> {
      std::optional<Row> row = co_await db.fetch_one("SELECT 1;");
      (void)row;
    });
  } catch (const DBDamagedError&) {
    co_return true;
  }
  co_return false;
}

}  // namespace

std::string damaged_index_message() {
  return "The code-base index (" + std::string(SUMMARIES_DB) +
         ") is damaged and was not used. Run /reindex to rebuild it.";
}

IndexDamagedError::IndexDamagedError() : std::runtime_error(damaged_index_message()) {}

void report_damaged_index(const DBDamagedError& error) {
  logging::get_logger().error("Damaged index database: {}", error.what());
  cout("\n" + damaged_index_message(), "red");
}

aio::Awaitable<bool> set_aside_damaged_index() {
  const fs::path root = get_project_state().project_root;
  std::optional<sqlite::FolderFile> db_file = existing_index_database(root);
  if (!db_file) co_return false;
  // Renamed and removed inside the `.vilmep` folder that was checked, which the reader used too.
  const std::shared_ptr<const files::UniqueFd> folder = db_file->folder;
  // Copied, like the folder pointer above, because `db_file` is moved from in the next statement.
  const std::string name = db_file->name;
  const bool damaged = co_await index_is_damaged(std::move(*db_file));
  if (!damaged) co_return false;
  const fs::path aside = root / (std::string(SUMMARIES_DB) + std::string(kDamagedSuffix));
  const std::string aside_name = name + std::string(kDamagedSuffix);
  // Replaces an earlier copy of the same name. On failure it throws before the companion files are
  // touched.
  if (::renameat(folder->get(), name.c_str(), folder->get(), aside_name.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), aside.string());
  // SQLite finds these files by the database's name, so leftovers would be matched with the new
  // database. Results are ignored, since any of them may not exist.
  for (std::string_view companion : {"-wal", "-shm", "-journal"})
    ::unlinkat(folder->get(), (name + std::string(companion)).c_str(), 0);
  logging::get_logger().warning("Moved the damaged index database to {}", aside.string());
  cout("\nThe damaged code-base index was moved to " + aside.lexically_relative(root).string() +
           "; a new one is built.",
       "yellow");
  co_return true;
}

}  // namespace vilmep
