// The database file and its connections: the path handed to SQLite, read-write and read
// connections with their settings, the code-base index schema (created with lock retries), and
// closing.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/db/db_core.hpp"

namespace vilmep::db_internal {

namespace {

// IF NOT EXISTS lets these statements run again after a retry, or after another object has created
// the tables. It also means an existing table is left as it is: a column added to the text here
// does not reach databases already on disk.
constexpr const char* kFileSummariesTable =
    "CREATE TABLE IF NOT EXISTS file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT NOT "
    "NULL, short_summary TEXT NOT NULL, checksum TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
    "mtime_ns INTEGER NOT NULL DEFAULT 0, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);";
// Files of the project that are not summarised (not text), with what they are and the size and
// time they had when their head was read.
constexpr const char* kFileProbesTable =
    "CREATE TABLE IF NOT EXISTS file_probes (rel_path TEXT PRIMARY KEY, kind TEXT NOT NULL, "
    "size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL);";
constexpr const char* kFolderSummariesTable =
    "CREATE TABLE IF NOT EXISTS folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT "
    "NULL, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);";

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~';
}

// Form encoding of one name or value: unreserved characters stay, a space becomes "+", every
// other byte becomes %XX.
std::string quote_plus(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned, so that the shift below yields an index from 0 to 15 for bytes
  // of 0x80 and above too. For example "/" is 0x2F and becomes "%2F".
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Answers -1 for a character that is no hex digit, which unquote_plus uses to recognise a
// malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding of one form-encoded name or value: "+" is a space, %XX a byte (a malformed escape
// stays as written).
std::string unquote_plus(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both digits must lie inside the text: "%41" decodes to "A", while "%4" at the end keeps
      // its percent sign. The extra step of 2 together with the loop's own increment passes over
      // all three characters.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Takes the URI apart into path, query and fragment, sets "mode" to "ro" among the query's pairs
// and puts it together again. "file:a.db?mode=rwc&cache=shared#x" becomes
// "file:a.db?mode=ro&cache=shared#x": the mode is replaced where it stood, and is appended when
// the query had none.
std::string build_ro_uri(std::string_view file_uri) {
  std::string_view rest = file_uri;
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs to
  // the fragment.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  // Name/value pairs in order of first appearance; a later value replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> pairs;
  auto set = [&](std::string name, std::string value) {
    for (auto& [n, v] : pairs) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    pairs.emplace_back(std::move(name), std::move(value));
  };
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled or trailing "&" signs leave empty pieces, which are dropped. A piece without "=" is
    // a name with an empty value, so "a" is written back as "a=".
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    set(unquote_plus(name), unquote_plus(value));
  }
  set("mode", "ro");
  // The path part is copied as written, still in its own encoding; only names and values are
  // decoded and encoded again. The "?" can be added without a test because "mode" is always among
  // the pairs.
  std::string uri(rest);
  uri += '?';
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) uri += '&';
    uri += quote_plus(pairs[i].first);
    uri += '=';
    uri += quote_plus(pairs[i].second);
  }
  if (!fragment.empty()) {
    uri += '#';
    uri += fragment;
  }
  return uri;
}

// Gives the text to hand to SQLite: outer white space is stripped, ":memory:" and "file:" texts
// pass through as they are, and for other paths the user's home is expanded and the parent folders
// are created. file_exists() calls this as well, so even a mere look for the file can create those
// folders.
std::string Core::db_path() const {
  if (!path_ || path_->empty()) {
    throw std::invalid_argument("DB path is None; pass a valid path to DB(path=...).");
  }
  std::string path = text::strip(*path_);
  if (path == ":memory:" || path.starts_with("file:")) return path;
  path = files::expand_user(path);
  // White space alone names the working directory, on which no database opens; SQLite would
  // take the empty name for a private temporary database and lose every write.
  if (path.empty()) path = ".";
  // A failure to create the folders is not reported here; the attempt to open the database shows
  // it.
  std::error_code ignored;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  return path;
}

// Serves messages only, so unlike db_path() it accepts a missing path and answers with an empty
// text.
std::string Core::shown_path() const {
  if (folder_file_) return folder_file_->shown;
  return path_.value_or("");
}

// Every failure of the lookup counts as absent, not just a missing file. In a held folder a
// symbolic link under the name counts as present whatever it points to, while a plain path is
// followed to its target.
bool Core::file_exists() const {
  struct stat st {};
  if (folder_file_) {
    return ::fstatat(folder_file_->folder->get(), folder_file_->name.c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0;
  }
  return ::stat(db_path().c_str(), &st) == 0;
}

aio::Awaitable<std::unique_ptr<sqlite::Connection>> Core::open_connection(bool read_only) {
  sqlite::Connection::OpenOptions options;
  options.read_only = read_only;
  if (folder_file_) co_return co_await sqlite::Connection::open(*folder_file_, options);
  std::string path = db_path();
  // A plain path opens with the read-only flag; only a "file:" text is an SQLite URI, and only
  // there does "mode=ro" go into its query.
  if (read_only && path.starts_with("file:")) {
    // The read-only request now travels in the URI's mode, so the flag is cleared and URI parsing
    // is switched on in its place.
    options.read_only = false;
    options.uri = true;
    path = build_ro_uri(path);
  }
  co_return co_await sqlite::Connection::open(std::move(path), options);
}

// Changing the journal mode needs a lock on the file, so another connection can make it fail for a
// while. Only lock errors are retried, up to 10 times after the first attempt; any other error,
// and the last lock error, reaches the caller unchanged.
aio::Awaitable<void> Core::switch_to_wal(sqlite::Connection& conn) {
  const Seconds base(uniform(0.05, 0.1));
  for (int attempt = 0;; ++attempt) {
    std::exception_ptr error;
    try {
      co_await conn.execute("PRAGMA journal_mode=WAL;");
      co_return;
    } catch (...) {
      // Cancellation must leave at once and not be taken for a failed attempt. Other errors are
      // stored and dealt with after the handler, because C++ does not allow co_await inside a
      // catch block and the retry has to pause.
      aio::rethrow_if_cancelled();
      error = std::current_exception();
    }
    std::string message = error_message(error);
    if (attempt >= DEFAULT_SCHEMA_INIT_MAX_RETRIES || !is_operational_error(error) ||
        !DB::is_lock_error_message(text::to_lower(message))) {
      std::rethrow_exception(error);
    }
    const Seconds delay = DB::compute_backoff_delay(base, attempt, seams_.uniform);
    logger_->debug("Journal mode lock retry {}/{} (delay={:.3f}s): {}", attempt + 1,
                   DEFAULT_SCHEMA_INIT_MAX_RETRIES, delay.count(), message);
    co_await pause(delay);
  }
}

// The primary code is compared, so the more specific extended codes of the same two families count
// as damage too.
bool is_damage_error(const sqlite::Error& error) {
  return error.primary_code() == SQLITE_CORRUPT || error.primary_code() == SQLITE_NOTADB;
}

void Core::raise_damaged(const std::string& fault) const {
  logger_->error("The database {} is damaged: {}", shown_path(), fault);
  throw DBDamagedError(fmt::format("the database {} is damaged: {}", shown_path(), fault));
}

// Runs the check until it has passed once for this object. The flag is set only at the end, so a
// damaged file is checked again and refused at each later connection.
aio::Awaitable<void> Core::check_integrity(sqlite::Connection& conn) {
  if (integrity_checked_) co_return;
  std::string fault;
  try {
    std::vector<Row> rows = co_await conn.fetch_all("PRAGMA quick_check;");
    // A sound file yields exactly one row with the text "ok". Otherwise the rows describe faults,
    // and the first is reported when it is text, with a general sentence in its place when it is
    // not.
    if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0].type() != sqlite::Type::kText ||
        rows[0][0].as_text() != "ok") {
      fault = rows.empty() || rows[0].size() == 0 || rows[0][0].type() != sqlite::Type::kText
                  ? "the integrity check found faults"
                  : rows[0][0].as_text();
    }
  } catch (const sqlite::Error& e) {
    // Errors that say nothing about damage, such as a locked database, pass on unchanged and leave
    // the flag unset, so the next connection repeats the check.
    if (!is_damage_error(e)) throw;
    fault = e.what();
  }
  if (!fault.empty()) raise_damaged(fault);
  integrity_checked_ = true;
}

// WAL mode is stored in the database file, so it need not be set on each connection. The other
// three settings last only as long as their connection and are applied every time. With WAL,
// synchronous=NORMAL can lose the latest commits in a power failure but does not corrupt the file.
aio::Awaitable<void> Core::apply_pragmas(sqlite::Connection& conn, bool set_wal) {
  if (set_wal) co_await switch_to_wal(conn);
  co_await conn.execute("PRAGMA synchronous=NORMAL;");
  co_await conn.execute("PRAGMA busy_timeout=" + std::to_string(DEFAULT_BUSY_TIMEOUT_MS) + ";");
  co_await conn.execute("PRAGMA foreign_keys=ON;");
}

namespace {

// Applies the settings to a connection just opened; on failure closes it and passes the error
// on (the error of that close instead, should it fail too).
aio::Awaitable<std::unique_ptr<sqlite::Connection>> configure(
    Core& core, std::unique_ptr<sqlite::Connection> conn, bool set_wal) {
  std::exception_ptr error;
  try {
    // The check comes before the settings because the switch to WAL can write to the file, and a
    // damaged file is to be left untouched.
    co_await core.check_integrity(*conn);
    co_await core.apply_pragmas(*conn, set_wal);
  } catch (...) {
    // On cancellation the connection is not closed with an awaited call; it is released as the
    // coroutine's own pointer is destroyed.
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  if (!error) co_return conn;
  co_await conn->close();
  std::rethrow_exception(error);
}

}  // namespace

aio::Awaitable<std::unique_ptr<sqlite::Connection>> Core::open_rw_connection(bool set_wal) {
  auto conn = co_await open_connection(/*read_only=*/false);
  co_return co_await configure(*this, std::move(conn), set_wal);
}

aio::Awaitable<std::unique_ptr<sqlite::Connection>> Core::open_ro_connection_if_possible() {
  // A read-only open cannot create a file, so a missing one is opened read-write, and that
  // connection then serves the reads.
  if (!file_exists()) co_return co_await open_rw_connection(/*set_wal=*/false);
  auto conn = co_await open_connection(/*read_only=*/true);
  co_return co_await configure(*this, std::move(conn), /*set_wal=*/false);
}

// Opens the read connection on first use, after making sure that the tables exist. read_conn_ is
// assigned last, so a failure leaves it empty and the next call tries again, skipping the schema
// step if that had already succeeded.
aio::Awaitable<void> Core::ensure_read_conn() {
  if (read_conn_) co_return;
  auto held = co_await read_conn_lock_.acquire();
  // Another task may have opened the connection while this one waited for the lock; without the
  // second test it would be replaced by a new one.
  if (read_conn_) co_return;
  if (!schema_initialized_) {
    // Creating tables needs write access, which the read connection normally lacks. The writer's
    // connection is used if there is one; otherwise a temporary one is opened, which also switches
    // the file to WAL, and is closed before the read connection opens.
    if (writer_conn_) {
      co_await ensure_schema_exists(*writer_conn_);
    } else {
      auto temp = co_await open_rw_connection(/*set_wal=*/true);
      std::exception_ptr error;
      try {
        co_await ensure_schema_exists(*temp);
      } catch (...) {
        // Cancellation is stored here like any other error, so that the temporary connection is
        // still closed before it is passed on below.
        error = std::current_exception();
      }
      try {
        co_await temp->close();
      } catch (...) {
        // A failed close is only logged, since the connection has served its purpose and an error
        // of the schema step matters more to the caller.
        aio::rethrow_if_cancelled();
        logger_->warning("Failed to close temp schema-init connection:\n{}",
                         error_trace(std::current_exception()));
      }
      if (error) std::rethrow_exception(error);
    }
  }
  read_conn_ = co_await open_ro_connection_if_possible();
}

// The state is read after the lock is taken, so of several tasks arriving together one creates the
// tables and the others find the work done. A failure leaves the flag unset and the next caller
// tries again. ensure_read_conn() already holds read_conn_lock_ when it takes this lock, so code
// holding this one must not wait for that one.
aio::Awaitable<void> Core::ensure_schema_exists(sqlite::Connection& conn) {
  auto held = co_await init_lock_.acquire();
  if (schema_initialized_) co_return;
  co_await init_db_with_retries(conn, DEFAULT_SCHEMA_INIT_MAX_RETRIES);
  schema_initialized_ = true;
  logger_->debug("Schema ensured (tables exist).");
}

aio::Awaitable<void> Core::init_db_with_retries(sqlite::Connection& conn, int max_retries) {
  const Seconds base(uniform(0.05, 0.1));
  // A transaction left open would be committed together with the tables by init_db_once(), so it
  // is rolled back first, and the connection is given up if that fails.
  if (conn.in_transaction()) {
    logger_->warning(
        "Connection already in a transaction; rolling back defensively (schema init).");
    const bool rolled_back = co_await safe_rollback(conn);
    if (!rolled_back) {
      throw ConnUnhealthyError(
          "Defensive rollback failed during schema init; connection may be poisoned.");
    }
  }
  // The first attempt is number 0, so 10 retries allow 11 attempts.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    std::exception_ptr error;
    try {
      co_await init_db_once(conn);
      co_return;
    } catch (...) {
      aio::rethrow_if_cancelled();
      error = std::current_exception();
    }
    // Errors that are not operational are never retried. This includes the ConnUnhealthyError that
    // init_db_once() throws when its own rollback fails.
    if (!is_operational_error(error)) {
      const bool rolled_back = co_await safe_rollback(conn);
      if (!rolled_back) {
        throw ConnUnhealthyError("Rollback failed during schema init; connection may be poisoned.",
                                 error);
      }
      std::rethrow_exception(error);
    }
    std::string message = error_message(error);
    // An operational error can have other causes than a lock, and waiting would not cure those, so
    // it goes straight to the caller.
    if (!DB::is_lock_error_message(text::to_lower(message))) std::rethrow_exception(error);
    // The last failure throws without another pause and keeps the lock error as its cause, which
    // error_trace() then prints.
    if (attempt >= max_retries) {
      throw DBLockTimeoutError(
          "Schema init lock timeout after " + std::to_string(max_retries) + " retries", error);
    }
    const Seconds delay = DB::compute_backoff_delay(base, attempt, seams_.uniform);
    logger_->debug("Schema init lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, max_retries,
                   delay.count(), message);
    co_await pause(delay);
  }
}

// One attempt at creating all the tables. A failure in any statement or in the commit is followed
// by a rollback, so that a retry on the same connection does not start inside a half-finished
// transaction.
aio::Awaitable<void> Core::init_db_once(sqlite::Connection& conn) {
  std::exception_ptr error;
  try {
    co_await conn.execute(kFileSummariesTable);
    co_await conn.execute(kFolderSummariesTable);
    co_await conn.execute(kFileProbesTable);
    co_await conn.commit();
    co_return;
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  const bool rolled_back = co_await safe_rollback(conn);
  if (!rolled_back) {
    throw ConnUnhealthyError("Rollback failed after schema init error; connection may be poisoned.",
                             error);
  }
  std::rethrow_exception(error);
}

namespace {

// Closes the connection taken out of `field` (left empty in every case, also on cancellation);
// a failure is logged at CRITICAL and not raised.
aio::Awaitable<void> close_field(std::unique_ptr<sqlite::Connection>& field, logging::Logger& log,
                                 const char* which) {
  if (!field) co_return;
  // The connection leaves the field before the close is awaited, so a task that runs in the
  // meantime sees the field empty and neither uses nor closes the connection a second time.
  std::unique_ptr<sqlite::Connection> conn = std::move(field);
  try {
    co_await conn->close();
  } catch (...) {
    aio::rethrow_if_cancelled();
    log.critical("Failed to close {} connection:\n{}", which,
                 error_trace(std::current_exception()));
  }
}

}  // namespace

// The returned operation refers to this object's field and logger, so the object must outlive it.
aio::Awaitable<void> Core::close_read_conn() {
  return close_field(read_conn_, *logger_, "read");
}

aio::Awaitable<void> Core::close_writer_conn() {
  return close_field(writer_conn_, *logger_, "writer");
}

}  // namespace vilmep::db_internal
