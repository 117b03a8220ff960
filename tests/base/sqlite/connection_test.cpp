// The asynchronous SQLite connection against real database files: values, parameters, rows,
// error categories, transactions, locks held by another connection and cancellation.
#include "base/sqlite/connection.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/aio/aio.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"

namespace {

using namespace std::chrono_literals;
using sqlite::Connection;
using sqlite::ErrorKind;
using sqlite::Params;
using sqlite::Value;

// Takes the coroutine lambda by value and keeps it until aio::run returns. The captures of a
// coroutine lambda live in the lambda object, not in the coroutine frame, so body must outlast
// every suspension.
template <class F>
void run_test(F body) {
  aio::run(body(), 60s);
}

class SqliteConnection : public ::testing::Test {
 protected:
  // Declared ahead of path_, whose initialiser uses it. Each test gets a new fixture and with it a
  // database file of its own.
  vilmep::testing::TempDir dir_;
  std::string path_ = (dir_ / "t.sqlite").string();
};

// Runs `aw` and answers the sqlite::Error it throws (fails the test when it throws none).
template <class T>
aio::Awaitable<sqlite::Error> error_of(aio::Awaitable<T> aw) {
  // Only sqlite::Error is caught; an exception of another type passes on to the awaiting test. The
  // awaited value is dropped, so this serves calls of any result type.
  try {
    co_await std::move(aw);
  } catch (const sqlite::Error& e) {
    co_return e;
  }
  // A non-fatal failure is recorded because a coroutine cannot use the plain return inside ASSERT
  // macros. The error with code -1 exists only to give the caller something to compare.
  ADD_FAILURE() << "no sqlite::Error";
  co_return sqlite::Error(ErrorKind::kDatabase, -1, "none");
}

TEST_F(SqliteConnection, StoresAndReturnsEveryTypeThroughPositionalAndNamedParameters) {
  run_test([this]() -> aio::Awaitable<void> {
    auto conn = co_await Connection::open(path_);
    co_await conn->execute("CREATE TABLE t (n, i, r, s, b)");
    sqlite::Blob blob{0, 1, 255};
    Params positional{nullptr, 42, 2.5, "h\xc3\xa9", blob};
    co_await conn->execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", positional);
    // Names are given without their prefix: the key r is bound to @r and s to $s in the statement
    // below.
    Params named =
        Params::named({{"n", nullptr}, {"i", -7}, {"r", 0.0}, {"s", ""}, {"b", sqlite::Blob{}}});
    co_await conn->execute("INSERT INTO t VALUES (:n, :i, @r, $s, :b)", named);

    auto rows = co_await conn->fetch_all("SELECT n, i, r, s AS Text, b FROM t ORDER BY i DESC");
    // The row count must hold before rows[0] and rows[1] are read. Descending order of i puts the
    // row with 42 first and the one with -7 second.
    CO_ASSERT_EQ(rows.size(), 2u);
    const sqlite::Row& first = rows[0];
    EXPECT_EQ(first.columns(), (std::vector<std::string>{"n", "i", "r", "Text", "b"}));
    EXPECT_TRUE(first["n"].is_null());
    EXPECT_EQ(first["i"].as_int(), 42);
    EXPECT_EQ(first["R"].as_real(), 2.5);  // names match without regard to ASCII case
    EXPECT_EQ(first["text"].as_text(), "h\xc3\xa9");
    EXPECT_EQ(first[4].as_blob(), blob);
    // Zero-length text and a zero-length blob must come back as text and blob; only n is NULL.
    std::vector<Value> second{Value(), Value(-7), Value(0.0), Value(""), Value(sqlite::Blob{})};
    EXPECT_EQ(rows[1].values(), second);
    EXPECT_THROW((void)first["missing"], std::out_of_range);
    // Five columns have indexes 0 to 4, so 5 is the first one out of range.
    EXPECT_THROW((void)first[5], std::out_of_range);

    Params minus_seven{-7};
    auto one = co_await conn->fetch_one("SELECT i FROM t WHERE i = ?", minus_seven);
    CO_ASSERT_TRUE(one.has_value());
    EXPECT_EQ((*one)[0].as_int(), -7);
    // No matching row is not an error: fetch_one gives an empty optional and fetch_all an empty
    // list.
    EXPECT_FALSE((co_await conn->fetch_one("SELECT i FROM t WHERE i = 0")).has_value());
    EXPECT_TRUE((co_await conn->fetch_all("SELECT i FROM t WHERE i = 0")).empty());
    co_await conn->close();
  });
}

TEST_F(SqliteConnection, ErrorsCarryCategoryCodeAndMessage) {
  run_test([this]() -> aio::Awaitable<void> {
    auto conn = co_await Connection::open(path_);
    co_await conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
    // This row makes the later insert of id 1 collide with the primary key.
    co_await conn->execute("INSERT INTO t VALUES (1, 'a')");

    struct Case {
      const char* what;
      std::string sql;
      Params params;
      ErrorKind kind;
      std::string message;
    };
    // Errors SQLite raises for bad SQL or a missing table are operational and a broken constraint
    // is an integrity error, while misuse of the call itself, such as wrong bindings or two
    // statements, is a programming error.
    std::vector<Case> cases = {
        {"syntax", "SELEC 1", {}, ErrorKind::kOperational, "near \"SELEC\": syntax error"},
        {"missing table", "SELECT * FROM nope", {}, ErrorKind::kOperational, "no such table: nope"},
        {"constraint",
         "INSERT INTO t VALUES (1, 'b')",
         {},
         ErrorKind::kIntegrity,
         "UNIQUE constraint failed: t.id"},
        {"binding count",
         "SELECT ?",
         {},
         ErrorKind::kProgramming,
         "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 "
         "supplied."},
        {"missing name", "SELECT :a", Params::named({{"b", 1}}), ErrorKind::kProgramming,
         "You did not supply a value for binding parameter :a."},
        {"names for ?", "SELECT ?", Params::named({{"a", 1}}), ErrorKind::kProgramming,
         "Binding 1 has no name, but you supplied a dictionary (which has only names)."},
        {"two statements",
         "SELECT 1; SELECT 2",
         {},
         ErrorKind::kProgramming,
         "You can only execute one statement at a time."},
    };
    // All cases share one connection, so each failure must also leave it fit for the next
    // statement.
    for (const Case& c : cases) {
      sqlite::Error e = co_await error_of(conn->execute(c.sql, c.params));
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    sqlite::Error constraint = co_await error_of(conn->execute("INSERT INTO t VALUES (2, NULL)"));
    // code() keeps SQLite's extended code and primary_code() its low byte: for NOT NULL, 1299 is
    // 19 + 5 * 256, and 19 is SQLITE_CONSTRAINT.
    EXPECT_EQ(constraint.code(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_EQ(constraint.primary_code(), SQLITE_CONSTRAINT);

    // Trailing separators and comments are not a second statement; an empty text does nothing.
    co_await conn->execute("SELECT 1; -- done\n/* really */ ;");
    co_await conn->execute("  ");

    co_await conn->close();
    // Closing a second time must do nothing and throw nothing; a statement after it fails with an
    // error instead of reaching a closed handle.
    co_await conn->close();
    EXPECT_TRUE(conn->closed());
    sqlite::Error closed = co_await error_of(conn->execute("SELECT 1"));
    EXPECT_EQ(closed.kind(), ErrorKind::kProgramming);
    EXPECT_STREQ(closed.what(), "Cannot operate on a closed database.");
  });
}

TEST_F(SqliteConnection, TransactionsAreExplicitAndTracked) {
  run_test([this]() -> aio::Awaitable<void> {
    auto conn = co_await Connection::open(path_);
    co_await conn->execute("CREATE TABLE t (v)");
    EXPECT_FALSE(conn->in_transaction());
    // A literal COMMIT or ROLLBACK statement would fail in SQLite here, so both methods have to
    // allow for there being no transaction.
    co_await conn->commit();  // no transaction: nothing happens
    co_await conn->rollback();

    co_await conn->execute("BEGIN IMMEDIATE;");
    EXPECT_TRUE(conn->in_transaction());
    co_await conn->execute("INSERT INTO t VALUES (1)");
    // Undoes the insert of 1, which is why that value is absent from the rows read at the end.
    co_await conn->rollback();
    EXPECT_FALSE(conn->in_transaction());

    co_await conn->execute("BEGIN IMMEDIATE;");
    co_await conn->execute("INSERT INTO t VALUES (2)");
    co_await conn->commit();
    EXPECT_FALSE(conn->in_transaction());
    // Outside a transaction every statement commits at once (autocommit).
    co_await conn->execute("INSERT INTO t VALUES (3)");

    // A second connection sees committed data only, so finding 2 and 3 shows that both the
    // explicit commit and the autocommitted insert took effect.
    auto other = co_await Connection::open(path_);
    auto rows = co_await other->fetch_all("SELECT v FROM t ORDER BY v");
    CO_ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].as_int(), 2);
    EXPECT_EQ(rows[1][0].as_int(), 3);
  });
}

TEST_F(SqliteConnection, LockHeldByAnotherConnectionIsABusyOperationalError) {
  run_test([this]() -> aio::Awaitable<void> {
    auto holder = co_await Connection::open(path_);
    // The journal mode has to be set before BEGIN, since SQLite cannot switch into write-ahead
    // logging inside a transaction. The table is also created first, so that the other connection
    // can see it.
    co_await holder->execute("PRAGMA journal_mode=WAL;");
    co_await holder->execute("CREATE TABLE t (v)");
    // IMMEDIATE takes the write lock at once, without waiting for a first write, so the holder
    // blocks other writers from here on.
    co_await holder->execute("BEGIN IMMEDIATE;");

    auto conn = co_await Connection::open(path_);
    // SQLite retries for up to about 50 ms before it reports the lock, which keeps the expected
    // failure quick.
    co_await conn->execute("PRAGMA busy_timeout=50;");
    sqlite::Error e = co_await error_of(conn->execute("BEGIN IMMEDIATE;"));
    EXPECT_TRUE(e.is_operational());
    EXPECT_TRUE(e.is_busy_or_locked());
    EXPECT_STREQ(e.what(), "database is locked");
    // Reads go on in write-ahead-log mode while the other connection holds the write lock.
    EXPECT_TRUE((co_await conn->fetch_all("SELECT v FROM t")).empty());

    co_await holder->rollback();
    // The same connection succeeds once the lock is free: its failed BEGIN left no transaction
    // open and needs no reopening.
    co_await conn->execute("BEGIN IMMEDIATE;");
    co_await conn->commit();
  });
}

TEST_F(SqliteConnection, ReadOnlyAndUriOpensRefuseWrites) {
  run_test([this]() -> aio::Awaitable<void> {
    {
      // A read-only open cannot create a database, so the file and its table must exist
      // beforehand.
      auto rw = co_await Connection::open(path_);
      co_await rw->execute("CREATE TABLE t (v)");
      co_await rw->close();
    }
    Connection::OpenOptions read_only;
    read_only.read_only = true;
    auto ro = co_await Connection::open(path_, read_only);
    // Opening succeeds; it is the write that is refused.
    sqlite::Error e = co_await error_of(ro->execute("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(e.kind(), ErrorKind::kOperational);
    EXPECT_EQ(e.primary_code(), SQLITE_READONLY);
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");

    Connection::OpenOptions uri;
    uri.uri = true;
    // The mode=ro in the name makes this connection read-only although the read_only option is not
    // set. Without the uri option the whole string would not be asked to act as a URI.
    auto by_uri = co_await Connection::open("file:" + path_ + "?mode=ro", uri);
    EXPECT_EQ((co_await error_of(by_uri->execute("INSERT INTO t VALUES (1)"))).primary_code(),
              SQLITE_READONLY);

    sqlite::Error cannot =
        co_await error_of(Connection::open((dir_ / "no/such/dir/x.db").string()));
    EXPECT_EQ(cannot.kind(), ErrorKind::kOperational);
    EXPECT_EQ(cannot.primary_code(), SQLITE_CANTOPEN);
    EXPECT_STREQ(cannot.what(), "unable to open database file");
  });
}

// The SQL function gate(): says that it has been entered, then holds its statement until the
// test opens it (or a minute has passed).
struct Gate {
  // Both flags cross threads, hence the atomics: the connection's thread sets entered and the test
  // reads it, while open goes the other way.
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

void gate_function(sqlite3_context* context, int, sqlite3_value**) {
  // The user data is the pointer handed over when the function was registered, here the fixture's
  // gate_.
  auto* gate = static_cast<Gate*>(sqlite3_user_data(context));
  gate->entered = true;
  // The deadline keeps a test that never opens the gate from holding the connection's thread for
  // ever. The function returns 1 whether the gate opened or time ran out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!gate->open && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  sqlite3_result_int(context, 1);
}

// Drops the row so that the spawned task has no result. The connection is held by reference and
// must outlive the task.
aio::Awaitable<void> gated_call(Connection& conn) {
  co_await conn.fetch_one("SELECT gate()");
}

class SqliteConnectionGate : public SqliteConnection {
 protected:
  // The call may still run on the connection's thread when a failed test ends.
  ~SqliteConnectionGate() override { gate_.open = true; }
  // SQLite keeps the address of this object, so it lives in the fixture, which outlasts the locals
  // of the test body.
  Gate gate_;
};

TEST_F(SqliteConnectionGate, CancelledCallFinishesOnItsThreadAndLaterCallsRunInOrder) {
  run_test([this]() -> aio::Awaitable<void> {
    auto conn = co_await Connection::open(path_);
    co_await conn->execute("CREATE TABLE t (v)");
    // The lambda gets the raw handle and its return value comes back through the await. The 0 is
    // the argument count of gate(), and &gate_ is the user data gate_function reads.
    const int added = co_await conn->with_handle([this](sqlite3* db) {
      return sqlite3_create_function(db, "gate", 0, SQLITE_UTF8, &gate_, gate_function, nullptr,
                                     nullptr);
    });
    CO_ASSERT_EQ(added, SQLITE_OK);
    auto slow = aio::spawn(gated_call(*conn), "slow");
    // Cancelling before the statement has started would test a call still in the queue, so the
    // test first waits until gate() reports that it is running.
    CO_ASSERT_TRUE(co_await test_support::co_eventually([this] { return gate_.entered.load(); }));
    // The call is running: its task ends at once, while the statement still holds the thread.
    slow.cancel();
    // The gate is still shut here, so Cancelled can arrive only if the task does not wait for its
    // statement. Opening the gate before this line would let the statement finish and prove
    // nothing.
    EXPECT_THROW(co_await slow, aio::Cancelled);
    gate_.open = true;
    // The insert queues behind the cancelled call and still sees a usable connection.
    Params seven{7};
    co_await conn->execute("INSERT INTO t VALUES (?)", seven);
    // Reading back 7 shows that the insert ran after the cancelled statement and before this
    // query.
    auto row = co_await conn->fetch_one("SELECT v FROM t");
    CO_ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["v"].as_int(), 7);
  });
}

TEST_F(SqliteConnection, RawHandleReachesFeaturesTheClassDoesNotWrap) {
  run_test([this]() -> aio::Awaitable<void> {
    auto conn = co_await Connection::open(path_);
    int version = co_await conn->with_handle([](sqlite3*) { return sqlite3_libversion_number(); });
    // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3.45.1 would be
    // 3045001.
    EXPECT_GT(version, 3000000);
    co_await conn->with_handle([](sqlite3* db) {
      // SQLite consults the authorizer while it compiles a statement, so a denied CREATE TABLE
      // fails before it runs. The callback captures nothing, which lets it convert to the C
      // function pointer the call takes.
      sqlite3_set_authorizer(
          db,
          [](void*, int action, const char*, const char*, const char*, const char*) {
            return action == SQLITE_CREATE_TABLE ? SQLITE_DENY : SQLITE_OK;
          },
          nullptr);
    });
    sqlite::Error e = co_await error_of(conn->execute("CREATE TABLE t (v)"));
    EXPECT_EQ(e.primary_code(), SQLITE_AUTH);
    // A refusal by the authorizer falls in the general database category, unlike the syntax and
    // missing-table errors, which are operational.
    EXPECT_EQ(e.kind(), ErrorKind::kDatabase);
  });
}

}  // namespace
