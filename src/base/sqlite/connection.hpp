// An asynchronous SQLite connection: the blocking SQLite calls of one connection run in order on
// a thread of its own, and the loop awaits them.
//
//   auto conn = co_await sqlite::Connection::open("index.sqlite");
//   co_await conn->execute("INSERT INTO t(a, b) VALUES (?, ?)", {1, "x"});
//   std::vector<sqlite::Row> rows = co_await conn->fetch_all("SELECT a, b FROM t");
//   co_await conn->close();
//
// The connection runs in autocommit mode: it never begins a transaction by itself; "BEGIN ...;"
// statements do. commit() and rollback() do nothing outside a transaction. Only bound parameters
// reach SQLite; each call takes exactly one statement (empty or comment-only text does nothing).
// Failures throw sqlite::Error (see error.hpp). A database in a folder the caller holds open is
// opened through that folder's descriptor (folder_file.hpp).
//
// Threads and cancellation: a connection belongs to the loop that uses it. Each call is queued to
// the connection's thread and runs to its end there even when the awaiting task is cancelled (the
// task gets aio::Cancelled at once and the result is dropped), so a cancel never leaves the
// handle half-used; calls run strictly in the order they were made. Destroying the connection
// closes the handle on its thread and joins the thread (waiting for a call still running).
// Close or destroy a connection before its loop ends.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/future.hpp"
#include "base/files/unique_fd.hpp"
#include "base/sqlite/error.hpp"
#include "base/sqlite/folder_file.hpp"
#include "base/sqlite/value.hpp"

struct sqlite3;

namespace sqlite {

namespace internal {
class Worker;
}  // namespace internal

class Connection {
 public:
  struct OpenOptions {
    // Open with SQLITE_OPEN_READONLY; otherwise read-write, creating the file when missing.
    bool read_only = false;
    // The name is an SQLite URI filename ("file:...?mode=ro").
    bool uri = false;
    // How long a statement waits for a lock held elsewhere (until "PRAGMA busy_timeout" changes
    // it).
    std::chrono::milliseconds busy_timeout{5000};
  };

  // Opens `filename` (":memory:" for a private in-memory database). Throws sqlite::Error when
  // SQLite cannot open it.
  static aio::Awaitable<std::unique_ptr<Connection>> open(std::string filename,
                                                          OpenOptions options);
  static aio::Awaitable<std::unique_ptr<Connection>> open(std::string filename) {
    return open(std::move(filename), OpenOptions{});
  }
  // Opens the database `file` through its folder's descriptor, which the connection keeps open
  // until it is destroyed (`uri` is not used). Throws sqlite::Error as above, also for a file
  // the folder VFS refuses (SQLITE_CANTOPEN).
  static aio::Awaitable<std::unique_ptr<Connection>> open(FolderFile file, OpenOptions options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement to its end; rows it yields are dropped.
  aio::Awaitable<void> execute(std::string sql, Params params = {});
  // The first row of one statement, or none; later rows are never fetched.
  aio::Awaitable<std::optional<Row>> fetch_one(std::string sql, Params params = {});
  // Every row of one statement, in order.
  aio::Awaitable<std::vector<Row>> fetch_all(std::string sql, Params params = {});
  aio::Awaitable<void> commit();
  aio::Awaitable<void> rollback();
  // Closes the handle; later calls throw a kProgramming error. Closing twice is harmless.
  aio::Awaitable<void> close();

  // Whether a transaction is open, as of the last call that finished.
  bool in_transaction() const noexcept { return in_transaction_.load(); }
  bool closed() const noexcept { return closed_.load(); }

  // Runs `fn(sqlite3*)` on the connection's thread and answers its result, for SQLite features
  // this class does not wrap (authorisers, functions, backups). Throws a kProgramming error
  // when the connection is closed.
  template <class F>
  auto with_handle(F fn) -> aio::Awaitable<std::invoke_result_t<F&, sqlite3*>> {
    using R = std::invoke_result_t<F&, sqlite3*>;
    return call<R>([fn = std::move(fn)](sqlite3*& db) mutable { return fn(db); });
  }

 private:
  Connection();

  // Opens `filename` on the VFS `vfs` (null: the default) with the SQLITE_OPEN_* `flags`.
  static aio::Awaitable<std::unique_ptr<Connection>> open_with(
      std::string filename, const char* vfs, int flags, OpenOptions options,
      std::shared_ptr<const files::UniqueFd> folder);

  // Runs `job` on the connection's thread with the handle (null once closed).
  void submit(std::function<void(sqlite3*&)> job);
  // Records the handle's state after a call; connection thread only.
  void note_state(sqlite3* db) noexcept;

  template <class R, class F>
  aio::Awaitable<R> call(F fn) {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    aio::Future<std::shared_ptr<Stored>> done;
    submit([this, fn = std::move(fn), done](sqlite3*& db) mutable {
      try {
        if (!db) throw closed_error();
        if constexpr (std::is_void_v<R>) {
          fn(db);
          note_state(db);
          done.set_result(std::make_shared<Stored>());
        } else {
          auto value = std::make_shared<Stored>(fn(db));
          note_state(db);
          done.set_result(std::move(value));
        }
      } catch (...) {
        note_state(db);
        done.set_exception(std::current_exception());
      }
    });
    std::shared_ptr<Stored> result = co_await done;
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

  static Error closed_error();

  std::atomic<bool> in_transaction_{false};
  std::atomic<bool> closed_{false};
  // The folder a folder file is reached through; closed only after the worker is gone.
  std::shared_ptr<const files::UniqueFd> folder_;
  std::unique_ptr<internal::Worker> worker_;  // last: its thread's jobs reach the fields above
};

}  // namespace sqlite
