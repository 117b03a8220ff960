/*
 * Runs the blocking SQLite calls of a connection on its own thread and hands the results back
 * through futures. A method packs its work into a job, submit() queues it, and the Worker runs the
 * jobs one at a time in queue order. SQL goes through Statement, which prepares, binds, steps and
 * finalizes within a single job. Jobs receive the handle by reference: opening sets it and closing
 * nulls it, which is how later calls find the connection closed. Errors thrown in a job reach the
 * awaiting side through its future.
 */
#include "base/sqlite/connection.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <sqlite3.h>

namespace sqlite {

namespace internal {

// The connection's thread and its queue of calls. The handle lives here and is touched only by
// the thread.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, or the thread could test the condition, miss the change and then
      // sleep through the notification.
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void submit(std::function<void(sqlite3*&)> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Leaves only when the queue is empty, even while stopping, so jobs queued before
      // destruction still run and settle their futures.
      if (jobs_.empty()) break;
      std::function<void(sqlite3*&)> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked so that submit() does not block its caller behind a slow statement.
      lock.unlock();
      job(db_);
      // Destroys the job's captures before the mutex is taken again, so their destructors never
      // run under the lock.
      job = nullptr;
      lock.lock();
    }
    lock.unlock();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(sqlite3*&)>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace internal

namespace {

Error error_from(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the latest call on the handle, so this must be called before anything
  // else uses it. Without a handle only the general text for the code is available.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error(kind_of_code(rc), rc, message ? message : sqlite3_errstr(rc));
}

Error programming_error(const std::string& message) {
  return Error(ErrorKind::kProgramming, -1, message);
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) throw error_from(db, rc);
    // tail points just past the first statement. "SELECT 1; -- done" leaves only a comment and
    // passes; "SELECT 1; SELECT 2" leaves SQL and throws.
    if (tail && has_more_sql(std::string_view(tail, sql.data() + sql.size() - tail))) {
      sqlite3_finalize(stmt_);  // the destructor does not run for a throwing constructor
      throw programming_error("You can only execute one statement at a time.");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Null for text holding no statement (white space or comments only).
  sqlite3_stmt* get() const noexcept { return stmt_; }

  void bind(const Params& params) {
    int count = sqlite3_bind_parameter_count(stmt_);
    if (params.is_named()) {
      bind_named(params.named(), count);
      return;
    }
    const std::vector<Value>& values = params.positional();
    // SQLite's count is the highest parameter index: a repeated ":a" counts once, while a lone
    // "?5" counts as five.
    if (static_cast<std::size_t>(count) != values.size()) {
      throw programming_error("Incorrect number of bindings supplied. The current statement uses " +
                              std::to_string(count) + ", and there are " +
                              std::to_string(values.size()) + " supplied.");
    }
    // SQLite numbers parameters from 1, the vector from 0.
    for (int i = 0; i < count; ++i)
      bind_value(i + 1, values[static_cast<std::size_t>(i)]);
  }

  // SQLITE_ROW or SQLITE_DONE; throws on anything else.
  int step() {
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw error_from(db_, rc);
    return rc;
  }

  // The column names are shared by pointer, so the rows of one result do not each copy them.
  Row row(const std::shared_ptr<const std::vector<std::string>>& columns) const {
    std::vector<Value> values;
    values.reserve(columns->size());
    for (int i = 0; i < static_cast<int>(columns->size()); ++i)
      values.push_back(column(i));
    return Row(columns, std::move(values));
  }

  std::shared_ptr<const std::vector<std::string>> columns() const {
    auto names = std::make_shared<std::vector<std::string>>();
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name ? name : "");
    }
    return names;
  }

 private:
  static bool has_more_sql(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size()) {
      char c = rest[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
        ++i;
      } else if (rest.substr(i, 2) == "--") {
        std::size_t end = rest.find('\n', i);
        i = end == std::string_view::npos ? rest.size() : end + 1;
      } else if (rest.substr(i, 2) == "/*") {
        std::size_t end = rest.find("*/", i + 2);
        i = end == std::string_view::npos ? rest.size() : end + 2;
      } else {
        return true;
      }
    }
    return false;
  }

  void bind_named(const Params::Named& named, int count) {
    for (int i = 1; i <= count; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt_, i);
      if (!name) {
        throw programming_error("Binding " + std::to_string(i) +
                                " has no name, but you supplied a dictionary (which has only "
                                "names).");
      }
      // Skips the prefix character, so ":id", "@id" and "$id" all look up "id".
      std::string_view key(name + 1);
      const Value* found = nullptr;
      // Searching from the back makes the last of duplicate names win: a=1, a=2 binds 2. Names the
      // statement does not use are ignored.
      for (auto it = named.rbegin(); it != named.rend() && !found; ++it) {
        if (it->first == key) found = &it->second;
      }
      if (!found) {
        throw programming_error(std::string("You did not supply a value for binding parameter ") +
                                name + ".");
      }
      bind_value(i, *found);
    }
  }

  void bind_value(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Type::kNull:
        rc = sqlite3_bind_null(stmt_, index);
        break;
      case Type::kInteger:
        rc = sqlite3_bind_int64(stmt_, index, v.as_int());
        break;
      case Type::kReal:
        rc = sqlite3_bind_double(stmt_, index, v.as_real());
        break;
      case Type::kText:
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on how long
        // v lives.
        rc = sqlite3_bind_text64(stmt_, index, v.as_text().data(), v.as_text().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Type::kBlob:
        // An empty blob's data pointer may be null, which sqlite3_bind_blob64 would bind as NULL;
        // a zero-length zeroblob keeps it a blob.
        rc = v.as_blob().empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                 : sqlite3_bind_blob64(stmt_, index, v.as_blob().data(),
                                                       v.as_blob().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) throw error_from(db_, rc);
  }

  Value column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return Value(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
      case SQLITE_FLOAT:
        return Value(sqlite3_column_double(stmt_, i));
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        // Asked after sqlite3_column_text, so the size is that of the UTF-8 form. Using it instead
        // of the terminator keeps embedded NULs.
        int n = sqlite3_column_bytes(stmt_, i);
        return Value(std::string(text ? text : "", static_cast<std::size_t>(n)));
      }
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        // SQLite returns a null pointer for a zero-length blob; that becomes an empty Blob, not a
        // null Value.
        return Value(bytes ? Blob(bytes, bytes + n) : Blob());
      }
      default:
        return Value();
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void run_to_end(sqlite3* db, const std::string& sql, const Params& params) {
  Statement stmt(db, sql);
  if (!stmt.get()) return;
  stmt.bind(params);
  // Steps on to SQLITE_DONE although the rows are dropped, so errors that arise only in later
  // steps are thrown too.
  while (stmt.step() == SQLITE_ROW) {
  }
}

}  // namespace

Connection::Connection() : worker_(std::make_unique<internal::Worker>()) {}

// Defined here because deleting the Worker needs its complete type, which the header only
// declares.
Connection::~Connection() = default;

Error Connection::closed_error() {
  return programming_error("Cannot operate on a closed database.");
}

void Connection::submit(std::function<void(sqlite3*&)> job) {
  worker_->submit(std::move(job));
}

void Connection::note_state(sqlite3* db) noexcept {
  // SQLite turns autocommit off while a transaction is open, so 0 means "in a transaction". The
  // field is atomic because the loop may read it while this thread writes.
  in_transaction_.store(db != nullptr && sqlite3_get_autocommit(db) == 0);
}

aio::Awaitable<std::unique_ptr<Connection>> Connection::open(std::string filename,
                                                             OpenOptions options) {
  int flags =
      options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (options.uri) flags |= SQLITE_OPEN_URI;
  return open_with(std::move(filename), nullptr, flags, options, nullptr);
}

aio::Awaitable<std::unique_ptr<Connection>> Connection::open(FolderFile file, OpenOptions options) {
  // Computed before the return below moves file.folder away.
  std::string filename = folder_filename(file);
  const int flags =
      SQLITE_OPEN_NOFOLLOW |
      (options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  return open_with(std::move(filename), folder_vfs(), flags, options, std::move(file.folder));
}

aio::Awaitable<std::unique_ptr<Connection>> Connection::open_with(
    std::string filename, const char* vfs, int flags, OpenOptions options,
    std::shared_ptr<const files::UniqueFd> folder) {
  // The folder VFS replaces calls of the unix VFS that every connection shares: that happens
  // here, before the process's first connection exists.
  folder_vfs();
  std::unique_ptr<Connection> conn(new Connection());
  // Stored before the job is queued, so the folder's descriptor stays open while the thread opens
  // and uses the database.
  conn->folder_ = std::move(folder);
  aio::Future<bool> done;
  // sqlite3_busy_timeout takes an int, so a longer wait is capped: 3000000000 ms becomes
  // 2147483647.
  int busy_ms = static_cast<int>(std::min<long long>(options.busy_timeout.count(), INT_MAX));
  conn->submit([filename = std::move(filename), vfs, flags, busy_ms, done](sqlite3*& db) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(filename.c_str(), &handle, flags, vfs);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the detailed code and message and
      // must be closed. The error is built first, as closing frees them. db stays null, leaving
      // the Worker nothing to close.
      Error error = error_from(handle, handle ? sqlite3_extended_errcode(handle) : rc);
      sqlite3_close_v2(handle);
      done.set_exception(std::make_exception_ptr(error));
      return;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busy_ms);
    db = handle;
    done.set_result(true);
  });
  co_await done;
  co_return conn;
}

aio::Awaitable<void> Connection::execute(std::string sql, Params params) {
  // The text and parameters move into the job, so they live until it has run, even if the awaiting
  // task is gone by then.
  return call<void>([sql = std::move(sql), params = std::move(params)](sqlite3*& db) {
    run_to_end(db, sql, params);
  });
}

aio::Awaitable<std::optional<Row>> Connection::fetch_one(std::string sql, Params params) {
  return call<std::optional<Row>>(
      [sql = std::move(sql), params = std::move(params)](sqlite3*& db) -> std::optional<Row> {
        Statement stmt(db, sql);
        if (!stmt.get()) return std::nullopt;
        stmt.bind(params);
        if (stmt.step() != SQLITE_ROW) return std::nullopt;
        // The row is copied out before stmt is destroyed; finalizing then ends the statement
        // without fetching the remaining rows.
        return stmt.row(stmt.columns());
      });
}

aio::Awaitable<std::vector<Row>> Connection::fetch_all(std::string sql, Params params) {
  return call<std::vector<Row>>([sql = std::move(sql), params = std::move(params)](sqlite3*& db) {
    std::vector<Row> rows;
    Statement stmt(db, sql);
    if (!stmt.get()) return rows;
    stmt.bind(params);
    auto columns = stmt.columns();
    while (stmt.step() == SQLITE_ROW)
      rows.push_back(stmt.row(columns));
    return rows;
  });
}

aio::Awaitable<void> Connection::commit() {
  return call<void>([](sqlite3*& db) {
    // Asks the handle itself, on its thread, so calls queued earlier have already taken effect.
    // SQLite reports an error for COMMIT outside a transaction, hence the test.
    if (sqlite3_get_autocommit(db) == 0) run_to_end(db, "COMMIT", Params());
  });
}

aio::Awaitable<void> Connection::rollback() {
  return call<void>([](sqlite3*& db) {
    // SQLite can roll back by itself after some errors, such as a full disk; a further ROLLBACK
    // would then fail.
    if (sqlite3_get_autocommit(db) == 0) run_to_end(db, "ROLLBACK", Params());
  });
}

aio::Awaitable<void> Connection::close() {
  aio::Future<bool> done;
  // Uses submit() directly because call() throws on a null handle, whereas a second close finds db
  // null and succeeds.
  submit([this, done](sqlite3*& db) {
    int rc = db ? sqlite3_close_v2(db) : SQLITE_OK;
    if (rc != SQLITE_OK) {
      note_state(db);
      done.set_exception(std::make_exception_ptr(error_from(db, rc)));
      return;
    }
    // The reference is the Worker's own handle: nulling it makes later calls fail with
    // closed_error() and keeps the Worker from closing it again. The flags are updated before the
    // result is set, so the awaiting task sees closed() as true when it resumes.
    db = nullptr;
    closed_.store(true);
    note_state(nullptr);
    done.set_result(true);
  });
  co_await done;
}

}  // namespace sqlite
