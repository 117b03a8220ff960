// The DB object itself: checks, loop binding, the path and its connections, the schema, reads,
// the scoped use, and the helpers for lock errors, back-off and log-safe parameters.
#include "vilmep/db/db.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/vilmep/db/db_test_support.hpp"

namespace {

using namespace db_test;
using vilmep::DB;
using vilmep::Params;
using vilmep::Seconds;

// GoogleTest builds a new fixture object for each test, so tests share no DB. Most checks run
// inside run_test because the DB calls are coroutines, and DBTestAccess opens the internal state
// where the public calls cannot show it.
class DBObject : public DBFixture {};

TEST_F(DBObject, FirstReadCreatesTheFileWithWalAndSchemaThenReadsReadOnly) {
  run_test([this]() -> aio::Awaitable<void> {
    // Constructing the object opens nothing that can fail here; the fetch below is what makes the
    // folders, the file and the tables.
    DB db(file("deep/er/index.sqlite"), options());
    auto rows = co_await db.fetch_all("SELECT rel_path FROM file_summaries");
    EXPECT_TRUE(rows.empty());

    // A plain connection of its own looks at the file, so the checks rest on what is on disk and
    // not on what the DB object reports.
    auto check = co_await sqlite::Connection::open(file("deep/er/index.sqlite"));
    // WAL mode is stored in the database file, which is why a second connection can see that the
    // first one set it.
    auto mode = co_await check->fetch_one("PRAGMA journal_mode;");
    EXPECT_EQ((*mode)[0].as_text(), "wal");
    auto schema = co_await check->fetch_all("SELECT sql FROM sqlite_master ORDER BY name");
    // A plain ASSERT_EQ contains a bare return, which a coroutine does not allow. Stopping matters
    // because the lines below index the rows. Sorted by name, the three tables come first, since
    // the automatic indexes are called sqlite_autoindex_ and 'f' sorts before 's'.
    CO_ASSERT_EQ(schema.size(), 6u);  // three tables and their primary-key indexes
    // SQLite keeps the text of the CREATE statement, so a changed column, default or even spacing
    // in the schema fails here.
    EXPECT_EQ(schema[0][0].as_text(),
              "CREATE TABLE file_probes (rel_path TEXT PRIMARY KEY, kind TEXT NOT NULL, size "
              "INTEGER NOT NULL, mtime_ns INTEGER NOT NULL)");
    EXPECT_EQ(schema[1][0].as_text(),
              "CREATE TABLE file_summaries (rel_path TEXT PRIMARY KEY, data_json TEXT NOT NULL, "
              "short_summary TEXT NOT NULL, checksum TEXT NOT NULL, size INTEGER NOT NULL DEFAULT "
              "0, mtime_ns INTEGER NOT NULL DEFAULT 0, updated_at TIMESTAMP DEFAULT "
              "CURRENT_TIMESTAMP)");
    EXPECT_EQ(schema[2][0].as_text(),
              "CREATE TABLE folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT NULL, "
              "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
    co_await check->close();

    // The table exists and the statement is valid, so the refusal can come only from the read
    // connection being read-only.
    std::string refused = co_await error_text<sqlite::Error>(
        db.fetch_all("INSERT INTO folder_summaries(rel_path, summary) VALUES ('a', 'b')"));
    EXPECT_EQ(refused, "attempt to write a readonly database");
    // Two fetches went through the object, yet the schema was set up once.
    EXPECT_EQ(log_count("DEBUG", "Schema ensured (tables exist)."), 1u);
    co_await db.close();
  });
}

// One damaged page in the middle of the file: the object's first connection finds it, and
// neither reads nor the writer use the file.
TEST_F(DBObject, ADamagedFileIsRefusedWhenOpened) {
  // The file is filled and closed in a run of its own, so that no connection has it open when its
  // bytes are overwritten below.
  run_test([this]() -> aio::Awaitable<void> {
    auto setup = co_await sqlite::Connection::open(db_file());
    // The page size takes effect only while the database is still empty, so it is set before the
    // table is made. The offset arithmetic below counts on 4096.
    co_await setup->execute("PRAGMA page_size=4096;");
    co_await setup->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);");
    co_await setup->execute("BEGIN;");
    // 400 rows of over 200 bytes make more than 80,000 bytes, about twenty pages, before the key's
    // index is counted.
    for (int i = 0; i < 400; ++i) {
      Params row{"key" + std::to_string(i), std::string(200, 'v')};
      co_await setup->execute("INSERT INTO t VALUES (?, ?);", row);
    }
    co_await setup->commit();
    co_await setup->close();
  });
  {
    const auto size = std::filesystem::file_size(db_file());
    // With more than eight pages the middle one lies well away from page 1, which holds the file
    // header, so the file still looks like a database.
    ASSERT_GT(size, 8u * 4096u);
    // Opening with both in and out keeps the existing content; out alone would empty the file.
    std::fstream f(db_file(), std::ios::in | std::ios::out | std::ios::binary);
    // Integer division rounds down to the start of a page: for 25 pages, 25 / 2 = 12, so writing
    // begins at 12 * 4096 = 49152 and covers exactly one page.
    f.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    const std::string read = co_await error_text<vilmep::DBDamagedError>(
        db.fetch_all("SELECT rel_path FROM file_summaries"));
    // rfind with position 0 tests for a prefix. What follows the colon is the detail of the damage
    // found, which is left uncompared.
    EXPECT_EQ(read.rfind("the database " + db_file() + " is damaged: ", 0), 0u) << read;
    // The failed read must not leave the object in a state where the writer skips the check and
    // starts.
    const std::string write = co_await error_text<vilmep::DBDamagedError>(db.start_writer());
    EXPECT_EQ(write.rfind("the database " + db_file() + " is damaged: ", 0), 0u) << write;
    co_await db.close();
  });
}

TEST_F(DBObject, PathsAreTrimmedExpandedAndOpenedReadOnlyWhateverTheyHold) {
  run_test([this]() -> aio::Awaitable<void> {
    std::string home = file("home");
    vilmep::testing::ScopedEnv env;
    env.set("HOME", home);
    struct Case {
      std::string given;
      std::string created;
    };
    // Blanks around the path go, and a leading ~ becomes HOME. In the third path '?', '#' and
    // '%41' have a meaning in a URI: put into one unescaped, the name would end at "a b", so the
    // file must appear under its full name.
    std::vector<Case> cases = {
        {"  " + file("spaced.sqlite") + "\t", file("spaced.sqlite")},
        {"~/sub/index.sqlite", home + "/sub/index.sqlite"},
        {file("a b?c=d#e%41.sqlite"), file("a b?c=d#e%41.sqlite")},
    };
    for (const Case& c : cases) {
      DB db(c.given, options());
      auto rows = co_await db.fetch_all("SELECT count(*) AS n FROM folder_summaries");
      EXPECT_EQ(rows.at(0)["n"].as_int(), 0) << c.given;
      EXPECT_TRUE(std::filesystem::exists(c.created)) << c.given;
      // Special characters in the path must not cost the connection its read-only mode either, so
      // each path is tried with a write.
      std::string refused =
          co_await error_text<sqlite::Error>(db.fetch_all("DELETE FROM folder_summaries"));
      EXPECT_EQ(refused, "attempt to write a readonly database") << c.given;
      co_await db.close();
    }
  });
}

TEST_F(DBObject, MemoryDatabaseGivesEveryConnectionItsOwnEmptyDatabase) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(":memory:", options());
    // The schema went to a temporary connection's database, not to the read connection's.
    std::string missing =
        co_await error_text<sqlite::Error>(db.fetch_all("SELECT * FROM file_summaries"));
    // The message shows that the connection itself opened and only the table is absent.
    EXPECT_EQ(missing, "no such table: file_summaries");
    co_await db.close();
  });
}

TEST_F(DBObject, MissingPathFailsAtTheFirstConnectionNotAtConstruction) {
  run_test([this]() -> aio::Awaitable<void> {
    const std::string expected = "DB path is None; pass a valid path to DB(path=...).";
    // No exception is expected from the constructor; it would escape error_text and fail the test.
    DB none(std::nullopt, options());
    EXPECT_EQ(co_await error_text<std::invalid_argument>(none.fetch_one("SELECT 1")), expected);
    EXPECT_EQ(co_await error_text<std::invalid_argument>(none.start_writer()), expected);
    DB empty(std::string(), options());
    EXPECT_EQ(co_await error_text<std::invalid_argument>(empty.fetch_all("SELECT 1")), expected);
    // Closing must also work on an object that never got a connection.
    co_await none.close();
    co_await empty.close();
  });
}

TEST_F(DBObject, BlankPathNamesTheWorkingDirectoryAndNeverATemporaryDatabase) {
  run_test([this]() -> aio::Awaitable<void> {
    // The blank path resolves to the working directory, so that is pointed at the test's own
    // folder for the length of the test.
    vilmep::testing::ScopedCwd cwd(dir_.path());
    // Blanks alone pass the check for a missing path and are trimmed later. SQLite would open a
    // temporary database for an empty name and the read would succeed; a directory cannot be
    // opened, hence the error expected below.
    DB db(" \t ", options());
    EXPECT_EQ(co_await error_text<sqlite::Error>(db.fetch_all("SELECT 1")),
              "unable to open database file");
    EXPECT_EQ(co_await error_text<sqlite::Error>(db.start_writer()),
              "unable to open database file");
    co_await db.close();
  });
}

TEST_F(DBObject, ClosedObjectRefusesEverythingAndClosesOnce) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    // Writer and read connection are both brought up first, so that close() has both to take down.
    co_await db.start_writer();
    co_await db.fetch_all("SELECT 1");
    co_await db.close();
    EXPECT_FALSE(vilmep::DBTestAccess::core(db).read_conn_);

    const std::string closed = "DB is closed; create a new instance to use the database.";
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.fetch_all("SELECT 1")), closed);
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.fetch_one("SELECT 1")), closed);
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.start_writer()), closed);
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.stop_writer()), closed);
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.flush()), closed);
    EXPECT_EQ(co_await error_text<vilmep::DBClosedError>(db.enqueue_and_wait("SELECT 1")), closed);
    // Unlike the calls above, enqueue() does not throw: its caller does not wait for a result, so
    // the refusal goes to the log as a warning.
    co_await db.enqueue("SELECT 1");
    EXPECT_EQ(log_count("WARNING", "enqueue(): write failed fast: " + closed), 1u);
    // The number of log lines is taken before the second close(), which must return without
    // logging anything.
    std::size_t lines = log_.lines().size();
    co_await db.close();
    EXPECT_EQ(log_.lines().size(), lines);
    // flush() on its own throws on a closed object, as checked above, while flush_and_close()
    // counts it as done and returns true.
    EXPECT_TRUE(co_await db.flush_and_close());
  });
}

TEST_F(DBObject, WritesBeforeStartWriterAreRefusedWhileReadsWork) {
  run_test([this]() -> aio::Awaitable<void> {
    const std::string not_running =
        "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.";
    co_await vilmep::with_db(DB(db_file(), options()), [&](DB& db) -> aio::Awaitable<void> {
      // Reading needs no writer: this first fetch creates the file and its tables by itself.
      EXPECT_TRUE((co_await db.fetch_all("SELECT * FROM folder_summaries")).empty());
      co_await db.enqueue("DELETE FROM folder_summaries");
      EXPECT_EQ(log_count("WARNING", "enqueue(): write failed fast: " + not_running), 1u);
      EXPECT_EQ(co_await error_text<vilmep::DBWriterNotRunningError>(
                    db.enqueue_and_wait("DELETE FROM folder_summaries")),
                not_running);
      EXPECT_EQ(co_await error_text<vilmep::DBWriterNotRunningError>(db.flush()), not_running);
      // Neither refused write may stay counted as pending.
      EXPECT_EQ(vilmep::DBTestAccess::core(db).pending_puts_, 0u);
    });
  });
}

TEST_F(DBObject, ScopedUseClosesTheObjectAndPassesTheBodysErrorOn) {
  run_test([this]() -> aio::Awaitable<void> {
    // Holding the shared core keeps the inner state alive after with_db has destroyed its DB, so
    // it can be examined afterwards.
    std::shared_ptr<vilmep::db_internal::Core> core;
    auto failing =
        vilmep::with_db(DB(db_file(), options()), [&core](DB& db) -> aio::Awaitable<int> {
          core = vilmep::DBTestAccess::shared(db);
          // The writer is started so that finding it stopped below proves something.
          co_await db.start_writer();
          throw std::runtime_error("body failed");
          co_return 0;
        });
    EXPECT_EQ(co_await error_text<std::runtime_error>(std::move(failing)), "body failed");
    CO_ASSERT_TRUE(core != nullptr);
    EXPECT_TRUE(core->closed_);
    EXPECT_FALSE(core->writer_running_);
    // The destructor logs this line for an object left open, so a count of zero shows that the
    // close came before the destruction, in spite of the exception.
    EXPECT_EQ(log_count("DEBUG", "DB.__del__ called while not closed; no cleanup performed."), 0u);

    int answer = co_await vilmep::with_db(DB(db_file(), options()),
                                          [](DB&) -> aio::Awaitable<int> { co_return 7; });
    EXPECT_EQ(answer, 7);
  });
}

TEST_F(DBObject, ForgottenCloseIsLoggedOnceWhenTheObjectGoesAway) {
  run_test([this]() -> aio::Awaitable<void> {
    const std::string line = "DB.__del__ called while not closed; no cleanup performed.";
    {
      // Leaving this block without close() is the one case here that must log.
      DB db(db_file(), options());
      co_await db.fetch_all("SELECT 1");
    }
    EXPECT_EQ(log_count("DEBUG", line), 1u);
    {
      DB db(db_file(), options());
      co_await db.close();
    }
    {
      DB never_used(db_file(), options());
      // After the move two objects are destroyed but only one was closed. The moved-from one must
      // stay silent, so the count remains 1.
      DB moved(std::move(never_used));
      co_await moved.close();
    }
    EXPECT_EQ(log_count("DEBUG", line), 1u);
  });
}

TEST_F(DBObject, UseFromAnotherLoopIsRefusedAndTheFirstBindingStays) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    // The first use binds the object to this loop.
    co_await db.fetch_all("SELECT 1");
    std::string from_other_loop;
    std::thread other([&] {
      // The references are passed as parameters and not captured, because a coroutine keeps its
      // parameters in its own frame while captures live in the lambda object, a temporary here.
      aio::run([](DB& db, std::string& out) -> aio::Awaitable<void> {
        out = co_await error_text<std::runtime_error>(db.fetch_all("SELECT 1"));
      }(db, from_other_loop));
    });
    // Joining directly would block this event loop until the thread ends. Once the join is done,
    // from_other_loop can be read without a race.
    co_await aio::to_thread([&other] { other.join(); });
    EXPECT_NE(from_other_loop.find("different event loop"), std::string::npos) << from_other_loop;
    EXPECT_NE(from_other_loop.find("Create one DB instance per event loop/thread/process."),
              std::string::npos);
    // The refused call must not have rebound or broken the object for its own loop.
    EXPECT_TRUE((co_await db.fetch_all("SELECT 1")).size() == 1);
    co_await db.close();
  });
}

TEST_F(DBObject, ConcurrentFirstReadsOpenOneConnectionAndEnsureTheSchemaOnce) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    // Both tasks are spawned before either is awaited, so the second can arrive while the first is
    // still opening the connection and creating the schema.
    auto a = aio::spawn(db.fetch_all("SELECT 1 AS one"), "a");
    auto b = aio::spawn(db.fetch_one("SELECT 2 AS two"), "b");
    auto rows = co_await a;
    auto row = co_await b;
    EXPECT_EQ(rows.at(0)["one"].as_int(), 1);
    EXPECT_EQ((*row)["two"].as_int(), 2);
    EXPECT_EQ(log_count("DEBUG", "Schema ensured (tables exist)."), 1u);
    co_await db.close();
  });
}

TEST_F(DBObject, SchemaCreationRetriesLocksThenTimesOutAndTheNextReadStartsOver) {
  run_test([this]() -> aio::Awaitable<void> {
    // The lock is taken before the DB's first use, so every attempt to create the schema meets it.
    auto holder = co_await LockHolder::hold(db_file());
    DB db(db_file(), options());
    std::string text = co_await error_text<vilmep::DBLockTimeoutError>(db.fetch_all("SELECT 1"));
    EXPECT_EQ(text, "Schema init lock timeout after 10 retries");
    std::vector<std::string> retries;
    for (const std::string& m : log_at("DEBUG"))
      if (m.rfind("Schema init lock retry ", 0) == 0) retries.push_back(m);
    CO_ASSERT_EQ(retries.size(), 10u);
    // 32 characters end just inside the bracket, and the check of the last line starts again at
    // "s):", so the length of the pause is not compared.
    EXPECT_EQ(retries.front().substr(0, 32), "Schema init lock retry 1/10 (del");
    EXPECT_NE(retries.back().find("10/10"), std::string::npos);
    EXPECT_NE(retries.back().find("s): database is locked"), std::string::npos);
    // One pause for each retry, and none after the last failure.
    EXPECT_EQ(pauses_->size(), 10u);
    // Giving up must leave neither the schema flag nor a connection behind; otherwise the read
    // after release() would skip creating the tables.
    EXPECT_FALSE(vilmep::DBTestAccess::core(db).schema_initialized_);
    EXPECT_FALSE(vilmep::DBTestAccess::core(db).read_conn_);

    co_await holder->release();
    EXPECT_TRUE((co_await db.fetch_all("SELECT * FROM file_summaries")).empty());
    co_await db.close();
  });
}

TEST(DBHelpers, LockErrorTextsAreRecognisedOnLowerCasedMessages) {
  EXPECT_TRUE(DB::is_lock_error_message("database is locked"));
  // The phrase is matched anywhere within the message, not just at its start.
  EXPECT_TRUE(DB::is_lock_error_message("error: database is busy now"));
  EXPECT_TRUE(DB::is_lock_error_message("database schema is locked: main"));
  // SQLite gives this text for a conflict inside one connection or a shared cache, not for another
  // connection's lock on the file, so it is not counted as a lock error.
  EXPECT_FALSE(DB::is_lock_error_message("database table is locked"));
  EXPECT_FALSE(DB::is_lock_error_message("Database Is Locked"));  // callers lower-case first
}

TEST(DBHelpers, BackoffDoublesWithJitterUpToTwoSeconds) {
  // The jitter is random, so the bounds are tried many times over.
  for (int i = 0; i < 100; ++i) {
    // The delay is base * 2^attempt plus a jitter of at most one base: for attempt 0 that is 0.1
    // plus 0 to 0.1.
    const Seconds first = DB::compute_backoff_delay(Seconds(0.1), 0);
    EXPECT_GE(first, Seconds(0.1));
    EXPECT_LE(first, Seconds(0.2));
    // 0.1 * 32 = 3.2 is over the limit. The result is exactly 2.0, so the limit is applied after
    // the jitter is added.
    EXPECT_EQ(DB::compute_backoff_delay(Seconds(0.1), 5), Seconds(2.0));
    // 0.05 * 32 = 1.6 stays under the limit, so the jitter of up to 0.05 still shows.
    const Seconds capped_late = DB::compute_backoff_delay(Seconds(0.05), 5);
    EXPECT_GE(capped_late, Seconds(1.6));
    EXPECT_LE(capped_late, Seconds(1.65));
  }
  // Takes the place of the random source and returns the upper bound, which makes the longest
  // delay exact: 0.05 * 4 + 0.05 = 0.25.
  auto top = [](double, double hi) { return hi; };
  EXPECT_DOUBLE_EQ(DB::compute_backoff_delay(Seconds(0.05), 2, top).count(), 0.25);
  // Ten waits of the slowest base add up to at most 13.6 s.
  Seconds total{0};
  // Attempts 0 to 4 give 0.2 + 0.3 + 0.5 + 0.9 + 1.7 = 3.6, and the five after them are capped at
  // 2.0 each, 10 in all.
  for (int a = 0; a < 10; ++a)
    total += DB::compute_backoff_delay(Seconds(0.1), a, top);
  EXPECT_DOUBLE_EQ(total.count(), 13.6);
}

TEST(DBHelpers, ParametersAreRenderedAsBoundedLiteralsWithoutBytes) {
  std::vector<sqlite::Value> sixty;
  for (int i = 1; i <= 60; ++i)
    sixty.emplace_back(i);
  // Fifty values are the most that are shown, so the lists lie at the limit, one over it and well
  // over it.
  std::vector<sqlite::Value> fifty(sixty.begin(), sixty.begin() + 50);
  std::vector<sqlite::Value> fifty_one(sixty.begin(), sixty.begin() + 51);
  std::string first_fifty =
      "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, "
      "20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, "
      "37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50]";
  struct Case {
    const char* what;
    Params params;
    std::string expected;
  };
  // No parameters and an empty list render differently. A blob shows only its length, 2.0 keeps
  // its decimal, and text holding an apostrophe changes to double quotes. A repeated name keeps
  // its first place but takes the last value, so a=1, b=2, a=3 gives a as 3, then b.
  std::vector<Case> cases = {
      {"none", Params(), "None"},
      {"empty", Params(std::vector<sqlite::Value>{}), "[]"},
      {"mixed", Params{"a", sqlite::Blob{1, 2, 3}, 5}, "['a', '<bytes:3>', 5]"},
      {"reals and null", Params{2.0, 0.1, nullptr, "it's"}, "[2.0, 0.1, None, \"it's\"]"},
      {"map", Params::named({{"id", 1}, {"blob", sqlite::Blob{9, 9}}}),
       "{'id': 1, 'blob': '<bytes:2>'}"},
      {"repeated name", Params::named({{"a", 1}, {"b", 2}, {"a", 3}}), "{'a': 3, 'b': 2}"},
      {"fifty", Params(fifty), first_fifty},
      {"fifty-one", Params(fifty_one), first_fifty + " ... +1 more"},
      {"sixty", Params(sixty), first_fifty + " ... +10 more"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DB::sanitize_params(c.params), c.expected) << c.what;
}

TEST(DBHelpers, ReadOnlyUriKeepsTheQueryAndSetsModeInPlace) {
  struct Case {
    std::string in, out;
  };
  // An existing mode is overwritten where it stands and a later duplicate is dropped; without one,
  // mode=ro goes at the end of the query but before the fragment. Empty values, '+' and percent
  // escapes come through unchanged, since decoding and encoding them again could alter their
  // meaning.
  std::vector<Case> cases = {
      {"file:x.db", "file:x.db?mode=ro"},
      {"file:x.db?cache=shared&mode=rw", "file:x.db?cache=shared&mode=ro"},
      {"file:x.db?a=&b=1", "file:x.db?a=&b=1&mode=ro"},
      {"file:x.db?mode=rw&a=1&mode=rwc", "file:x.db?mode=ro&a=1"},
      {"file:/p/a%20b.db?v=a+b%26c#frag", "file:/p/a%20b.db?v=a+b%26c&mode=ro#frag"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vilmep::db_internal::build_ro_uri(c.in), c.out) << c.in;
}

}  // namespace
