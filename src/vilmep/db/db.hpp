// The code-base index database: asynchronous access to one SQLite file through one long-lived
// read connection and one writer task that owns a read-write connection fed by a queue.
//
//   bool ok = co_await vilmep::with_db(vilmep::DB(index_path),
//       [](vilmep::DB& db) -> aio::Awaitable<bool> {
//         co_await db.start_writer();
//         vilmep::Params row{"src", "Sources."};  // not braced inside co_await (g++ 12)
//         co_await db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)",
//                             row);
//         co_return co_await db.flush_and_close();
//       });
//
// Reads (fetch_one, fetch_all) run on the read connection, one at a time per object, and never
// retry on a locked database. Writes are queued and executed one at a time, in queue order, each
// in its own "BEGIN IMMEDIATE;" transaction, retried on lock errors with exponential back-off and
// jitter. Several objects, in one process or several, may use one file.
//
// Life cycle: construction does nothing; the first operation binds the object to the running
// loop (using it from another thread's loop afterwards is a std::runtime_error). start_writer()
// and stop_writer() bring the writer up and down; close() shuts everything and makes the object
// unusable. The caller must close the object: with_db() does it whatever the body does; a DB
// destroyed without close() logs one DEBUG line and leaves its writer running until the loop
// ends. Everything runs on the bound loop; none of it may be called from other threads.
//
// Integrity: the first connection an object opens runs "PRAGMA quick_check;" (unless the caller
// already knows the file sound: DBOptions::check_integrity); a damaged file is DBDamagedError for
// that operation and every later one.
//
// The file: a path, or a file in a folder the caller holds open (sqlite::FolderFile), which every
// connection reaches through the folder's descriptor.
//
// Failures: the DBError family below; a missing path is std::invalid_argument at the first
// connection; SQLite's own errors (sqlite::Error) reach readers and waiting writers unchanged.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/sqlite/folder_file.hpp"
#include "base/sqlite/value.hpp"

#include "vilmep/seconds.hpp"

namespace logging {
class Logger;
}  // namespace logging

namespace vilmep {

// SQLite busy time-out of every connection, in milliseconds.
inline constexpr int DEFAULT_BUSY_TIMEOUT_MS = 200;
// Queue depth from which every queue put logs a warning.
inline constexpr std::size_t LARGE_QUEUE_WARN_THRESHOLD = 1000;
// Lock retries of schema creation.
inline constexpr int DEFAULT_SCHEMA_INIT_MAX_RETRIES = 10;
// Texts that mark a lower-cased error message as a lock error.
inline constexpr std::array<std::string_view, 3> kLockErrorSubstrings = {
    "database is locked", "database is busy", "database schema is locked"};

// Base error for DB module.
class DBError : public std::runtime_error {
 public:
  explicit DBError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The error that led to this one, if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Raised when an operation is attempted after DB is fully closed.
class DBClosedError : public DBError {
 public:
  using DBError::DBError;
};

// Raised when a write is attempted but the writer is not running.
class DBWriterNotRunningError : public DBError {
 public:
  using DBError::DBError;
};

// Raised on lock timeout when raise_on_error=True for enqueue_and_wait.
class DBLockTimeoutError : public DBError {
 public:
  using DBError::DBError;
};

// Raised when flush() times out while waiting for queued writes to drain.
class DBFlushTimeoutError : public DBError {
 public:
  using DBError::DBError;
};

// The database file is damaged: SQLite's quick integrity check, run when the object opens its
// first connection, found a fault, or SQLite called the file malformed or not a database. The
// text names the file and the first fault found; nothing is read from or written to it.
class DBDamagedError : public DBError {
 public:
  using DBError::DBError;
};

// Internal: raised when the current connection is considered unhealthy/poisoned (a rollback
// failed). The writer replaces its connection on it; a waiting writer sees it only when the write
// fails so again on the new one.
class ConnUnhealthyError : public DBError {
 public:
  using DBError::DBError;
};

using Params = sqlite::Params;
using Row = sqlite::Row;

// Seams for tests: the random source and the waits of the object. The defaults are the real ones.
struct DBSeams {
  // A uniform draw from [lo, hi]; empty: a per-thread engine seeded from the system.
  std::function<double(double lo, double hi)> uniform;
  // The pause between lock retries; empty: aio::sleep.
  std::function<aio::Awaitable<void>(Seconds)> sleep;
  // How long a stop waits for queue puts in progress, for room for the stop marker, and for the
  // writer task to end before cancelling it.
  Seconds pending_puts_wait{5.0};
  Seconds sentinel_wait{1.0};
  Seconds writer_stop_wait{10.0};
};

struct DBOptions {
  // Capacity of each writer run's queue; none, 0 or negative: unbounded.
  std::optional<long long> max_queue_size;
  // Receives every log line of the object; null: the logger "vilmep.db".
  logging::Logger* logger = nullptr;
  // Whether the first connection runs the quick integrity check; false when the caller found the
  // same file sound earlier.
  bool check_integrity = true;
  DBSeams seams;
};

struct WriteOptions {
  // Lock retries after the first attempt; negative counts as 0.
  int max_retries = 10;
  // When the retries run out: throw DBLockTimeoutError instead of answering false.
  bool raise_on_error = false;
};

struct FlushOptions {
  // How long to wait for the queued writes; none: no limit.
  std::optional<Seconds> timeout;
  int max_retries = 10;
  // On a lock time-out of the barrier or a flush time-out: throw instead of answering false.
  bool raise_on_error = false;
};

namespace db_internal {
class Core;
}  // namespace db_internal

class DB {
 public:
  explicit DB(std::optional<std::string> path = std::nullopt, DBOptions options = {});
  explicit DB(sqlite::FolderFile file, DBOptions options = {});
  // Logs "DB.__del__ called while not closed; no cleanup performed." at DEBUG when the object was
  // never closed.
  ~DB();
  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) = delete;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Starts the writer (opens the writer connection, ensures the schema); no-op while it runs. A
  // writer whose task has ended is replaced.
  aio::Awaitable<void> start_writer();
  // Stops the writer and closes its connection; the read connection stays open.
  aio::Awaitable<void> stop_writer();
  // Waits until everything queued before the call has been executed or failed. Answers false on
  // a lock time-out of the barrier or when the time-out runs out (unless raise_on_error).
  aio::Awaitable<bool> flush(FlushOptions options = {});
  // flush() when the writer runs, then close() in every case.
  aio::Awaitable<bool> flush_and_close(FlushOptions options = {});
  // Stops the writer, closes both connections and makes the object unusable; idempotent.
  aio::Awaitable<void> close();

  aio::Awaitable<std::optional<Row>> fetch_one(std::string sql, Params params = {});
  aio::Awaitable<std::vector<Row>> fetch_all(std::string sql, Params params = {});

  // Queues a write and returns; never throws an ordinary error (failures are logged).
  aio::Awaitable<void> enqueue(std::string sql, Params params = {});
  // Queues a write and answers true once committed, false when its lock retries ran out.
  aio::Awaitable<bool> enqueue_and_wait(std::string sql, Params params = {},
                                        WriteOptions options = {});

  // Whether a lower-cased error text marks a lock error.
  static bool is_lock_error_message(std::string_view msg_lower);
  // min(base * 2^attempt + U(0, base), 2 s); `uniform` as in DBSeams (drawing seconds).
  static Seconds compute_backoff_delay(Seconds base, int attempt,
                                       const std::function<double(double, double)>& uniform = {});
  // Statement parameters rendered for a log line: at most 50 elements, blobs as "<bytes:N>".
  static std::string sanitize_params(const Params& params);

 private:
  friend class DBTestAccess;
  std::shared_ptr<db_internal::Core> core_;
};

// Runs `body(db)` and then closes `db` whatever the body did: the body's error (or cancellation)
// passes on after the close; an error of the close itself passes on in its place.
//   auto n = co_await with_db(DB(path), [](DB& db) -> aio::Awaitable<int> { ... });
template <class F>
auto with_db(DB db, F body) -> decltype(body(db)) {
  using Result = typename decltype(body(db))::value_type;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  try {
    if constexpr (std::is_void_v<Result>) {
      co_await body(db);
      result.emplace(true);
    } else {
      result.emplace(co_await body(db));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await db.close();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace vilmep
