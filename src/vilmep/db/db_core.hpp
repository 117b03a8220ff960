// Internals of vilmep::DB: the shared state behind a DB handle and the steps its operations are
// made of. Only db*.cpp and the DB tests include this header.
//
// A DB handle owns a Core through a shared pointer; every public operation and the writer task
// hold the Core too, so a handle dropped while work runs never leaves that work without its
// state. All of it runs on the loop the object is bound to.
//
// Lock order: lifecycle_lock_, then read_op_lock_, then read_conn_lock_, then init_lock_.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/db/db.hpp"

namespace logging {
class Logger;
}  // namespace logging

namespace vilmep::db_internal {

// One queued write. `future` receives the outcome (true: committed; false: lock retries ran out
// without raise_on_lock_timeout); none for fire-and-forget writes.
struct WriteItem {
  std::string sql;
  Params params;
  std::optional<aio::Future<bool>> future;
  int max_retries = 0;
  bool raise_on_lock_timeout = false;
};

// An element of the write queue: a write item, or none for the stop marker.
using QueueElement = std::optional<WriteItem>;
using WriteQueue = aio::Queue<QueueElement>;

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::optional<std::string> path, DBOptions options);
  Core(sqlite::FolderFile file, DBOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Public operations (db_writer.cpp, db_writes.cpp, db_reads.cpp).
  aio::Awaitable<void> start_writer();
  aio::Awaitable<void> stop_writer();
  aio::Awaitable<bool> flush(FlushOptions options);
  aio::Awaitable<bool> flush_and_close(FlushOptions options);
  aio::Awaitable<void> close();
  aio::Awaitable<std::optional<Row>> fetch_one(std::string sql, Params params);
  aio::Awaitable<std::vector<Row>> fetch_all(std::string sql, Params params);
  aio::Awaitable<void> enqueue(std::string sql, Params params);
  aio::Awaitable<bool> enqueue_and_wait(std::string sql, Params params, WriteOptions options);

  // The checks of a read, then the read lock (held by the answer) and the read connection.
  aio::Awaitable<aio::Semaphore::Guard> begin_read();

  // Checks (db.cpp).
  void bind_loop(bool best_effort = false);
  void check_open() const;
  void require_writer() const;
  void create_new_writer_queue();

  // Connections and schema (db_connections.cpp).
  std::string db_path() const;
  // How messages name the file: its path as given, or the folder file's shown name.
  std::string shown_path() const;
  // Opens a connection to the file (read-only with `read_only`), by path or through the folder.
  aio::Awaitable<std::unique_ptr<sqlite::Connection>> open_connection(bool read_only);
  // Whether the file exists (a folder file: an entry of that name, a link included).
  bool file_exists() const;
  aio::Awaitable<std::unique_ptr<sqlite::Connection>> open_rw_connection(bool set_wal);
  aio::Awaitable<void> apply_pragmas(sqlite::Connection& conn, bool set_wal);
  // Runs the quick integrity check on the first connection; throws DBDamagedError.
  aio::Awaitable<void> check_integrity(sqlite::Connection& conn);
  // Logs the damage `fault` of the file and throws DBDamagedError naming it.
  [[noreturn]] void raise_damaged(const std::string& fault) const;
  // "PRAGMA journal_mode=WAL;", retried on lock errors like schema creation: two connections
  // switching a new file at once meet a lock SQLite reports without waiting.
  aio::Awaitable<void> switch_to_wal(sqlite::Connection& conn);
  aio::Awaitable<std::unique_ptr<sqlite::Connection>> open_ro_connection_if_possible();
  aio::Awaitable<void> ensure_read_conn();
  aio::Awaitable<void> ensure_schema_exists(sqlite::Connection& conn);
  aio::Awaitable<void> init_db_with_retries(sqlite::Connection& conn, int max_retries);
  aio::Awaitable<void> init_db_once(sqlite::Connection& conn);
  aio::Awaitable<void> close_read_conn();
  aio::Awaitable<void> close_writer_conn();

  // Writes (db_writes.cpp).
  aio::Awaitable<bool> execute_with_retries(sqlite::Connection& conn, const WriteItem& item);
  aio::Awaitable<bool> safe_rollback(sqlite::Connection& conn);
  aio::Awaitable<void> put_write_item(WriteItem item);
  void pending_puts_inc();
  void pending_puts_dec();
  aio::Awaitable<void> wait_pending_puts(std::optional<Seconds> timeout);

  // The writer (db_writer.cpp).
  aio::Awaitable<void> stop_writer_now();
  aio::Awaitable<void> close_now();
  aio::Awaitable<void> writer_loop();
  aio::Awaitable<void> reconnect_writer_connection(sqlite::Connection& old_conn);
  void drain_queue_resolve_futures(const std::exception_ptr& exc);
  aio::Awaitable<void> stop_writer_task_and_drain(std::exception_ptr shutdown_exc);
  void log_permanent_write_failure(const std::string& sql, const Params& params,
                                   const std::exception_ptr& exc);

  // Draws from the object's random source and sleeps through its sleep seam.
  double uniform(double lo, double hi) const;
  aio::Awaitable<void> pause(Seconds delay) const;

  std::optional<std::string> path_;
  std::optional<sqlite::FolderFile> folder_file_;
  std::optional<long long> max_queue_size_;
  logging::Logger* logger_;
  DBSeams seams_;
  aio::Loop* loop_ = nullptr;
  bool closed_ = false;
  bool shutting_down_ = false;
  // Shared so that a put admitted for one writer run keeps its queue after a restart.
  std::shared_ptr<WriteQueue> queue_;
  aio::Task<void> writer_task_;
  std::unique_ptr<sqlite::Connection> writer_conn_;
  std::unique_ptr<sqlite::Connection> read_conn_;
  aio::Lock init_lock_;
  aio::Lock lifecycle_lock_;
  aio::Lock read_conn_lock_;
  aio::Lock read_op_lock_;
  aio::Event shutdown_event_;
  std::size_t pending_puts_ = 0;
  aio::Event pending_puts_drained_;
  bool schema_initialized_ = false;
  // The quick integrity check passed (run once, on the first connection opened).
  bool integrity_checked_ = false;
  bool writer_running_ = false;
  // The writer's connection failed and could not be replaced; the next item reconnects first.
  bool writer_conn_broken_ = false;
  // The future of the item the writer is executing, so that a stop that has to cancel the
  // writer can still answer its waiter.
  std::optional<aio::Future<bool>> in_flight_;
};

// Keeps `core` alive while `body` (a coroutine of that core) runs.
template <class T>
aio::Awaitable<T> keep_alive(std::shared_ptr<Core> core, aio::Awaitable<T> body) {
  (void)core;  // held by this frame until `body` ends
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
  } else {
    co_return co_await std::move(body);
  }
}

// Runs `body` (a stop or a close of `core`) as a task of its own and waits for it without passing
// a cancel on: a cancelled caller leaves at once while the task still stops the writer, awaits it
// and only then closes its connection. The task holds the lifecycle lock until it is done.
aio::Awaitable<void> run_to_completion(std::shared_ptr<Core> core, aio::Awaitable<void> body,
                                       std::string name);

// Puts `element` into `queue`, waiting for room (the body of a queue-put task).
aio::Awaitable<void> put_element(std::shared_ptr<WriteQueue> queue, QueueElement element);
// Waits for `event`, a member of `keep`.
aio::Awaitable<void> wait_event(std::shared_ptr<Core> keep, aio::Event& event);

// Whether SQLite calls the file damaged: malformed, or not a database.
bool is_damage_error(const sqlite::Error& error);

// Whether `error` is an sqlite::Error of the operational category (locks, busy, I/O...).
bool is_operational_error(const std::exception_ptr& error);

// The read-only form of an SQLite "file:" URI: its query's "mode" set to "ro" (kept in place,
// else added last), the other pairs kept in order, empty values included.
std::string build_ro_uri(std::string_view file_uri);

// Error texts for log lines: the message; "Type: message" with its causes (where a trace would
// stand); and the debug form "Type('message')".
std::string error_message(const std::exception_ptr& error);
std::string error_trace(const std::exception_ptr& error);
std::string error_repr(const std::exception_ptr& error);

}  // namespace vilmep::db_internal
