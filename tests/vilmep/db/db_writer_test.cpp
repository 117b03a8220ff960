// Writes through the DB object: the queue, the writer task, lock retries, flush barriers, the
// writer's life cycle, connection replacement, and several writers on one file.
#include <fstream>

#include <sqlite3.h>

#include "base/process/process.hpp"

#include "tests/build_paths.hpp"
#include "tests/vilmep/db/db_test_support.hpp"

namespace {

using namespace db_test;
using vilmep::DB;
using vilmep::DBTestAccess;
using vilmep::Params;
using vilmep::WriteOptions;

constexpr const char* kInsert = "INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)";

WriteOptions retries(int n, bool raise = false) {
  WriteOptions o;
  o.max_retries = n;
  o.raise_on_error = raise;
  return o;
}

// Adds the set-up that the lock tests share: start the writer, lock its file from outside, then
// queue a write and wait until the writer is backing off. From then on the writer holds one item,
// and whatever a test enqueues next stays in the queue behind it.
class DBWriter : public DBFixture {
 protected:
  // Starts the writer of `db`, then locks the file from another connection.
  aio::Awaitable<std::unique_ptr<LockHolder>> start_then_lock(DB& db) {
    // The writer starts before the lock is taken, so the queued writes meet the locked file and
    // the start itself does not.
    co_await db.start_writer();
    co_return co_await LockHolder::hold(*DBTestAccess::core(db).path_);
  }

  // A waiting write of row `rel_path` that the writer is retrying on the locked file when this
  // answers (its many retries outlast the test's lock).
  aio::Awaitable<aio::Task<bool>> busy_writer(DB& db, std::string rel_path) {
    // The wait below takes the first recorded pause as proof that this write has met the lock. An
    // entry left by an earlier write would end that wait too soon.
    pauses_->clear();
    Params row{rel_path, "s"};
    auto task = aio::spawn(db.enqueue_and_wait(kInsert, row, retries(1000)), rel_path);
    co_await eventually([this] { return !pauses_->empty(); });
    // Hands back the running task, not its result: awaiting busy_writer gives the task, and
    // awaiting that task gives the answer of the write.
    co_return task;
  }

  // The rel_path of every folder row, in order, read through `db`.
  static aio::Awaitable<std::vector<std::string>> paths(DB& db) {
    std::vector<std::string> out;
    for (const sqlite::Row& row :
         co_await db.fetch_all("SELECT rel_path FROM folder_summaries ORDER BY rel_path")) {
      out.push_back(row["rel_path"].as_text());
    }
    co_return out;
  }
};

// An hour is far beyond the five seconds that run_test allows, so a writer in this pause leaves it
// only by being cancelled.
aio::Awaitable<void> long_sleep() {
  co_await aio::sleep(1h);
}

TEST_F(DBWriter, QueuedWritesAreCommittedInOrderAcrossWriterRuns) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    co_await db.start_writer();
    EXPECT_EQ(log_count("DEBUG", "start_writer(): writer already running; no-op."), 1u);
    Params first{"a", "first"};
    co_await db.enqueue(kInsert, first);
    Params named = Params::named({{"p", "b"}, {"s", "second"}});
    co_await db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (:p, :s)", named);
    // Checks the order as well: the update finds row "a" only if the insert queued before it has
    // already run. Had it run first, the summary would still read "first" below.
    Params update{"a"};
    EXPECT_TRUE(co_await db.enqueue_and_wait(
        "UPDATE folder_summaries SET summary = 'changed' WHERE rel_path = ?", update));
    EXPECT_TRUE(co_await db.flush());
    auto row = co_await db.fetch_one("SELECT summary FROM folder_summaries WHERE rel_path = 'a'");
    EXPECT_EQ((*row)["summary"].as_text(), "changed");

    // Kept for comparison only: after the stop and a further read, the same pointer shows that the
    // read connection was left in place.
    sqlite::Connection* reader = DBTestAccess::core(db).read_conn_.get();
    co_await db.stop_writer();
    EXPECT_EQ(log_count("DEBUG",
                        "stop_writer(): writer stopped; writer connection closed; read "
                        "connection kept open."),
              1u);
    EXPECT_EQ(log_count_prefix("DEBUG", "Drained"), 0u);
    co_await db.stop_writer();
    EXPECT_EQ(log_count("DEBUG", "stop_writer(): writer not running; no-op."), 1u);
    std::vector<std::string> expected{"a", "b"};
    EXPECT_EQ(co_await paths(db), expected);
    EXPECT_EQ(DBTestAccess::core(db).read_conn_.get(), reader);

    // A second writer run on the same object. Its row joins "a" and "b" from the first run, so the
    // separate connection counts three.
    co_await db.start_writer();
    Params third{"c", "third"};
    co_await db.enqueue(kInsert, third);
    EXPECT_TRUE(co_await db.flush_and_close());
    EXPECT_EQ(co_await count_rows(db_file(), "folder_summaries"), 3);
  });
}

TEST_F(DBWriter, LockTimeoutAnswersFalseOrRaisesAfterTheRetries) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    auto holder = co_await start_then_lock(db);
    Params row{"x", "s"};
    struct Case {
      int max_retries;
      bool raise;
      std::string outcome;
      std::size_t pauses;
    };
    // The retry count equals the number of pauses: 2 gives two pauses before the write gives up. A
    // negative count acts as zero, so -3 records no pause and its text says 0 retries. The raise
    // flag changes only how the time-out is told, as an exception or as false.
    std::vector<Case> cases = {
        {2, true,
         "Lock timeout after 2 retries for SQL: 'INSERT INTO folder_summaries(rel_path, summary) "
         "VALUES (?, ?)'",
         2},
        {2, false, "false", 2},
        {-3, true,
         "Lock timeout after 0 retries for SQL: 'INSERT INTO folder_summaries(rel_path, summary) "
         "VALUES (?, ?)'",
         0},
        {0, false, "false", 0},
    };
    for (const Case& c : cases) {
      // The list belongs to the fixture and would otherwise add up over the cases, while the check
      // below wants the pauses of this case alone.
      pauses_->clear();
      std::string outcome;
      try {
        outcome = (co_await db.enqueue_and_wait(kInsert, row, retries(c.max_retries, c.raise)))
                      ? "true"
                      : "false";
      } catch (const vilmep::DBLockTimeoutError& e) {
        outcome = e.what();
        EXPECT_TRUE(e.cause() != nullptr);
      }
      EXPECT_EQ(outcome, c.outcome) << c.max_retries << " " << c.raise;
      EXPECT_EQ(pauses_->size(), c.pauses) << c.max_retries;
    }
    std::vector<std::string> debug = log_at("DEBUG");
    // Two of the four cases allow two retries and the other two allow none, so each of these lines
    // appears twice.
    EXPECT_EQ(log_count_prefix("DEBUG", "Lock retry 1/2 (delay=0."), 2u);
    EXPECT_EQ(log_count_prefix("DEBUG", "Lock retry 2/2 (delay="), 2u);
    EXPECT_EQ(log_count_prefix("WARNING", "Lock timeout"), 0u);  // every item had a waiter
    co_await holder->release();
    // The same row that timed out four times now goes in, so the time-outs neither stored it nor
    // stopped the writer. The next check shows that no transaction was left open on the writer's
    // connection.
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, row));
    EXPECT_FALSE(DBTestAccess::core(db).writer_conn_->in_transaction());
    co_await db.close();
  });
}

TEST_F(DBWriter, DefaultRetriesEndInTheLockTimeoutTextOrFalse) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    auto holder = co_await start_then_lock(db);
    Params row{"x", "s"};
    co_await db.enqueue(kInsert, row);  // fire and forget: the time-out is logged
    WriteOptions raise;
    raise.raise_on_error = true;
    // Both tasks queue behind the fire-and-forget write, and one writer takes the three in turn.
    // Since the lock is held throughout, each of them runs out of retries.
    auto raising = aio::spawn(db.enqueue_and_wait(kInsert, row, raise), "raising");
    auto quiet = aio::spawn(db.enqueue_and_wait(kInsert, row), "quiet");

    const std::string timeout_text =
        "Lock timeout after 10 retries for SQL: 'INSERT INTO folder_summaries(rel_path, summary) "
        "VALUES (?, ?)'";
    EXPECT_EQ(co_await error_text<vilmep::DBLockTimeoutError>(raising), timeout_text);
    EXPECT_FALSE(co_await quiet);
    // One line for three time-outs: the raising and the quiet write had waiters to tell, so only
    // the fire-and-forget one is logged, with the same text that the exception carries.
    EXPECT_EQ(log_count("WARNING", timeout_text), 1u);
    EXPECT_EQ(pauses_->size(), 30u);  // ten pauses for each of the three writes
    EXPECT_EQ(log_count_prefix("DEBUG",
                               "Lock retry 10/10 (delay=2.000s): database is "
                               "locked"),
              3u);
    co_await holder->release();
    co_await db.close();
  });
}

TEST_F(DBWriter, FailedWritesReachTheirWaiterOrThePermanentFailureLine) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    // The null summary breaks the column's NOT NULL constraint, a failure that waiting and trying
    // again could not cure, unlike a lock.
    Params no_summary{"a", nullptr};
    co_await db.enqueue(kInsert, no_summary);
    std::string error =
        co_await error_text<sqlite::Error>(db.enqueue_and_wait(kInsert, no_summary));
    EXPECT_EQ(error, "NOT NULL constraint failed: folder_summaries.summary");
    Params ok{"b", "fine"};
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, ok));
    // Two writes failed but one line is expected: the second had a waiter, which received the
    // error instead. The size is checked first because errors[0] needs an element.
    std::vector<std::string> errors = log_at("ERROR");
    CO_ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Permanent write failure: sql='INSERT INTO folder_summaries(rel_path, summary) "
              "VALUES (?, ?)' params=['a', None] error=IntegrityError('NOT NULL constraint failed: "
              "folder_summaries.summary')");
    co_await db.close();
  });
}

// Stops or closes a DB while one write is in its back-off and three more are queued. The write in
// progress still commits, the writer itself turns down the next one it takes, and the remaining
// two are cancelled by the drain, whose text depends on whether the object was stopped or closed.
TEST_F(DBWriter, StopWithQueuedWritesFinishesTheCurrentOneAndCancelsTheRest) {
  struct Case {
    const char* what;
    bool close;
    std::string queued_error;
  };
  for (const Case& c : {Case{"stop", false, "Writer stopped; pending writes cancelled."},
                        Case{"close", true, "DB closed; pending writes cancelled."}}) {
    SCOPED_TRACE(c.what);
    // Both cases share one fixture and its log, so the drain line of the first would be counted
    // again in the second.
    log_.clear();
    run_test([&]() -> aio::Awaitable<void> {
      std::string path = file(c.what);
      DB db(path, options());
      auto holder = co_await start_then_lock(db);
      auto current = co_await busy_writer(db, "4");
      auto first = aio::spawn(db.enqueue_and_wait(kInsert, {"1", "s"}), "1");
      auto second = aio::spawn(db.enqueue_and_wait(kInsert, {"2", "s"}), "2");
      auto third = aio::spawn(db.enqueue_and_wait(kInsert, {"3", "s"}), "3");
      // The writer has already taken row "4" off the queue, so three queued items are exactly the
      // writes "1", "2" and "3".
      co_await eventually([&] { return DBTestAccess::core(db).queue_->size() == 3; });
      auto stop = c.close ? aio::spawn(db.close(), "close") : aio::spawn(db.stop_writer(), "stop");
      // The shutdown flag must be up before the lock is released. Otherwise the writer could
      // finish row "4" and go on to commit the queued rows before it learned of the stop.
      co_await eventually([&] { return DBTestAccess::core(db).shutdown_event_.is_set(); });
      co_await holder->release();

      EXPECT_TRUE(co_await current);
      EXPECT_EQ(co_await error_text<vilmep::DBError>(first), "Writer shutting down.");
      EXPECT_EQ(co_await error_text<vilmep::DBError>(second), c.queued_error);
      EXPECT_EQ(co_await error_text<vilmep::DBError>(third), c.queued_error);
      co_await stop;
      // Four items were queued at the end: three writes and the stop marker. The writer took "1"
      // and refused it, which leaves "2", "3" and the marker, hence 3 drained.
      EXPECT_EQ(log_count("DEBUG", "Drained 3 queued write items during shutdown."), 1u);
      EXPECT_EQ(co_await count_rows(path, "folder_summaries"), 1);
      co_await db.close();
    });
  }
}

TEST_F(DBWriter, FlushWaitsForEarlierWritesAndReportsItsTimeOut) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    auto holder = co_await start_then_lock(db);
    auto blocked = co_await busy_writer(db, "a");

    vilmep::FlushOptions quarter;
    quarter.timeout = 0.25s;
    // The flush has to wait for the blocked write ahead of it, which cannot finish while the lock
    // is held. The time-out answers false here and throws in the next call, where raise_on_error
    // is set.
    EXPECT_FALSE(co_await db.flush(quarter));
    quarter.raise_on_error = true;
    try {
      co_await db.flush(quarter);
      ADD_FAILURE() << "flush did not time out";
    } catch (const vilmep::DBFlushTimeoutError& e) {
      EXPECT_STREQ(e.what(),
                   "flush() timed out after 0.250s while waiting for queued writes to drain.");
      EXPECT_TRUE(e.cause() != nullptr);
    }
    co_await holder->release();
    // Two flushes have timed out by now; a new one still completes once the lock is gone, so
    // giving up on a flush does not block later ones.
    EXPECT_TRUE(co_await db.flush());
    EXPECT_TRUE(co_await blocked);

    // flush_and_close closes the object even when its flush fails.
    auto again = co_await LockHolder::hold(db_file());
    pauses_->clear();
    // The second lock is released only after the close, so this write cannot succeed. It did not
    // ask for errors to be raised, so it ends in false.
    auto short_lived = aio::spawn(db.enqueue_and_wait(kInsert, {"b", "s"}, retries(2)), "short");
    co_await eventually([&] { return !pauses_->empty(); });
    vilmep::FlushOptions brief;
    brief.timeout = 0.05s;
    brief.raise_on_error = true;
    EXPECT_EQ(co_await error_text<vilmep::DBFlushTimeoutError>(db.flush_and_close(brief)),
              "flush() timed out after 0.050s while waiting for queued writes to drain.");
    EXPECT_TRUE(DBTestAccess::core(db).closed_);
    EXPECT_FALSE(co_await short_lived);
    co_await again->release();
  });
}

TEST_F(DBWriter, WriterStuckPastTheStopLimitIsCancelledAndItsWriteGetsTheStopError) {
  run_test([this]() -> aio::Awaitable<void> {
    vilmep::DBOptions o = options();
    // Replaces the instant pause with one of an hour: the writer cannot come out of its back-off
    // by itself, and the 0.1 s stop limit runs out first.
    o.seams.sleep = [pauses = pauses_](std::chrono::duration<double> d) {
      pauses->push_back(d.count());
      return long_sleep();
    };
    o.seams.writer_stop_wait = 0.1s;
    DB db(db_file(), o);
    auto holder = co_await start_then_lock(db);
    auto stuck = aio::spawn(db.enqueue_and_wait(kInsert, {"a", "s"}), "stuck");
    // The pause is recorded just before the sleep begins, so a non-empty list means that the
    // writer has reached its back-off when the stop comes.
    co_await eventually([&] { return !pauses_->empty(); });
    co_await db.stop_writer();
    EXPECT_EQ(log_count("WARNING", "Writer task timed out during shutdown; cancelling..."), 1u);
    // This write was already in the writer's hands, not in the queue, yet its waiter must get an
    // answer too, or awaiting it would hang until the loop's time limit.
    EXPECT_EQ(co_await error_text<vilmep::DBWriterNotRunningError>(stuck),
              "Writer stopped; pending writes cancelled.");
    co_await holder->release();
    co_await db.close();
  });
}

// Takes the shared pointer by value, so the coroutine's own frame keeps the event alive for as
// long as a pause waits on it.
aio::Awaitable<void> wait_gate(std::shared_ptr<aio::Event> gate) {
  co_await gate->wait();
}

// Cancels a stop or close halfway, while it waits for a writer held in its back-off, and then
// closes again. The second call has to finish what the first left undone: let the writer end, and
// only then drop its connection. The write under way must still be committed.
TEST_F(DBWriter, ACancelledStopOrCloseStillEndsTheWriterBeforeClosingItsConnection) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "stop");
    run_test([&]() -> aio::Awaitable<void> {
      auto gate = std::make_shared<aio::Event>();
      vilmep::DBOptions o = options();
      // Each pause waits on the gate, so the test, not a clock, decides when the writer goes on.
      o.seams.sleep = [pauses = pauses_, gate](std::chrono::duration<double> d) {
        pauses->push_back(d.count());
        return wait_gate(gate);
      };
      std::string path = file(close ? "close" : "stop");
      DB db(path, o);
      auto& core = DBTestAccess::core(db);
      auto holder = co_await start_then_lock(db);
      auto write = co_await busy_writer(db, "a");
      auto stopper = close ? aio::spawn(db.close(), "close") : aio::spawn(db.stop_writer(), "stop");
      // The stop marker is queued: the stop now waits for the writer, which sits in its back-off.
      co_await eventually([&] { return core.queue_ && core.queue_->size() == 1; });
      stopper.cancel();
      bool cancelled = false;
      try {
        // cancel() only asks; awaiting the task lets the cancellation run its course, so the later
        // close does not overlap with it.
        co_await stopper;
      } catch (const aio::Cancelled&) {
        cancelled = true;
      }
      EXPECT_TRUE(cancelled);
      // The lock goes before the gate opens, so the writer's next attempt finds the file free.
      co_await holder->release();
      gate->set();
      co_await db.close();
      EXPECT_TRUE(co_await write);
      EXPECT_TRUE(core.writer_task_.valid() == false && core.writer_conn_ == nullptr);
      EXPECT_EQ(co_await count_rows(path, "folder_summaries"), 1);
    });
  }
}

TEST_F(DBWriter, EndedWriterRefusesWritesUntilStartWriterReplacesIt) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    auto& core = DBTestAccess::core(db);
    // Ends the task without stop_writer, so the object still holds a task, but a finished one.
    // That is the state in which a new write must be refused instead of waiting in a queue that
    // nobody reads.
    core.writer_task_.cancel();
    co_await eventually([&] { return core.writer_task_.done(); });
    Params row{"a", "s"};
    EXPECT_EQ(
        co_await error_text<vilmep::DBWriterNotRunningError>(db.enqueue_and_wait(kInsert, row)),
        "Writer task is not running (terminated). Call 'await db.start_writer()' to "
        "restart.");
    EXPECT_EQ(log_count("ERROR", "Writer task has terminated unexpectedly."), 1u);
    // With a running writer this call does nothing; with a finished one it has to start a new
    // writer, and the refused row then goes in.
    co_await db.start_writer();
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, row));
    co_await db.close();
  });
}

TEST_F(DBWriter, ConnectionLeftInATransactionIsRolledBackBeforeTheNextWrite) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    // This is the writer's own connection, so the BEGIN below leaves open a transaction that the
    // writer runs into. SQLite does not nest BEGIN, so the writer must roll back before it can
    // start its own.
    sqlite::Connection& conn = *DBTestAccess::core(db).writer_conn_;
    co_await conn.execute("BEGIN IMMEDIATE;");
    Params ghost{"ghost", "s"};
    co_await conn.execute(kInsert, ghost);
    Params row{"a", "s"};
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, row));
    EXPECT_EQ(log_count("WARNING",
                        "Writer connection was already in a transaction; rolling back "
                        "defensively."),
              1u);
    // "ghost" was inserted in the left-over transaction and went with its rollback. Had the writer
    // joined that transaction instead, both rows would be here.
    std::vector<std::string> expected{"a"};
    EXPECT_EQ(co_await paths(db), expected);
    co_await db.close();
  });
}

// Makes the connection refuse inserts into folder_summaries and every rollback, so that a write
// fails after its BEGIN and cannot be rolled back.
aio::Awaitable<void> poison(sqlite::Connection& conn) {
  // SQLite asks the authorizer while it compiles a statement. For an insert the first text is the
  // table, for a transaction step it is the operation, so BEGIN still passes while ROLLBACK is
  // denied. The hook belongs to this one connection; a replacement starts without it.
  co_await conn.with_handle([](sqlite3* handle) {
    sqlite3_set_authorizer(
        handle,
        [](void*, int action, const char* a1, const char*, const char*, const char*) {
          // SQLite passes null for texts that an action does not use, and a string_view must not
          // be built from null.
          std::string_view what = a1 ? a1 : "";
          if (action == SQLITE_INSERT && what == "folder_summaries") return SQLITE_DENY;
          if (action == SQLITE_TRANSACTION && what == "ROLLBACK") return SQLITE_DENY;
          return SQLITE_OK;
        },
        nullptr);
  });
}

TEST_F(DBWriter, UnhealthyConnectionIsReplacedAndAFailedReplacementIsRetried) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    auto& core = DBTestAccess::core(db);
    co_await poison(*core.writer_conn_);
    Params x{"x", "s"};
    // The denied insert is not the end of this write: after the failed rollback it runs again on
    // the new connection, so the waiter sees only success.
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, x));
    EXPECT_EQ(log_count("WARNING",
                        "Rollback failed: not authorized. Connection may be "
                        "unhealthy."),
              1u);
    EXPECT_EQ(log_count("ERROR",
                        "Writer connection unhealthy: Rollback failed after exception; "
                        "connection may be poisoned.. Reconnecting..."),
              1u);

    // The replacement cannot be opened: the write gets that error, and the next write
    // reconnects before it runs.
    co_await poison(*core.writer_conn_);
    std::string good_path = *core.path_;
    // A regular file stands where the path needs a folder, so opening "plain/index.sqlite" fails
    // whatever the user's rights are.
    std::ofstream(file("plain")) << "not a folder";
    core.path_ = file("plain/index.sqlite");
    Params y{"y", "s"};
    EXPECT_EQ(co_await error_text<sqlite::Error>(db.enqueue_and_wait(kInsert, y)),
              "unable to open database file");
    // The flag outlives the failed write, which is how the next one knows to reconnect before it
    // runs.
    EXPECT_TRUE(core.writer_conn_broken_);
    core.path_ = good_path;
    Params z{"z", "s"};
    EXPECT_TRUE(co_await db.enqueue_and_wait(kInsert, z));
    // "y" is absent: its waiter got the open error, and the later reconnect did not bring the
    // write back.
    std::vector<std::string> expected{"x", "z"};
    EXPECT_EQ(co_await paths(db), expected);
    co_await db.close();
  });
}

TEST_F(DBWriter, CancelledSubmittersLeaveNoWriteBehind) {
  run_test([this]() -> aio::Awaitable<void> {
    vilmep::DBOptions o = options();
    // With room for one item, "b" fills the queue behind the running "a", and "c" has to wait
    // outside. That gives one cancelled submitter in each position.
    o.max_queue_size = 1;
    DB db(db_file(), o);
    auto holder = co_await start_then_lock(db);
    auto& core = DBTestAccess::core(db);
    auto running = co_await busy_writer(db, "a");
    // Queued, its waiter gone: the write still runs, and its failure is logged.
    auto queued = aio::spawn(db.enqueue_and_wait(kInsert, {"b", nullptr}), "b");
    co_await eventually([&] { return core.queue_->size() == 1; });
    // Waiting for room in the full queue: cancelling it takes its put along.
    auto waiting = aio::spawn(db.enqueue_and_wait(kInsert, {"c", "s"}), "c");
    co_await eventually([&] { return core.pending_puts_ == 1; });
    queued.cancel();
    waiting.cancel();
    EXPECT_THROW(co_await queued, aio::Cancelled);
    EXPECT_THROW(co_await waiting, aio::Cancelled);
    // The put of "c" is gone with its submitter. A count left above zero would mean that "c" could
    // still slip into the queue once there is room.
    EXPECT_EQ(core.pending_puts_, 0u);

    co_await holder->release();
    EXPECT_TRUE(co_await running);
    // The flush comes after "b" in the queue, so its failure has been logged by the time the
    // checks below look for it.
    EXPECT_TRUE(co_await db.flush());
    std::vector<std::string> expected{"a"};
    EXPECT_EQ(co_await paths(db), expected);
    EXPECT_EQ(log_count_prefix("ERROR",
                               "Permanent write failure: sql='INSERT INTO "
                               "folder_summaries(rel_path, summary) VALUES (?, ?)' "
                               "params=['b', None] error=IntegrityError("),
              1u);
    co_await db.close();
  });
}

TEST_F(DBWriter, StopReleasesSubmittersWaitingForRoomAndStopsOnAFullQueue) {
  run_test([this]() -> aio::Awaitable<void> {
    vilmep::DBOptions o = options();
    o.max_queue_size = 1;
    // The queue is full when the stop comes, so its marker does not fit; the short limit makes the
    // stop give up on queueing it after 0.05 s.
    o.seams.sentinel_wait = 0.05s;
    DB db(db_file(), o);
    auto holder = co_await start_then_lock(db);
    auto& core = DBTestAccess::core(db);
    auto running = co_await busy_writer(db, "a");
    auto queued = aio::spawn(db.enqueue_and_wait(kInsert, {"b", "s"}), "b");
    co_await eventually([&] { return core.queue_->size() == 1; });
    auto waiting = aio::spawn(db.enqueue_and_wait(kInsert, {"c", "s"}), "c");
    co_await eventually([&] { return core.pending_puts_ == 1; });

    auto stop = aio::spawn(db.stop_writer(), "stop");
    // "c" never got into the queue, and its text says so. It is freed while the lock is still
    // held, so it does not depend on the writer making progress.
    EXPECT_EQ(co_await error_text<vilmep::DBWriterNotRunningError>(waiting),
              "Writer is shutting down; write was not enqueued.");
    // The lock must stay until this warning appears. Released earlier, the writer could empty the
    // queue and make room for the marker, and the full-queue path would go untested.
    co_await eventually([&] {
      return log_count("WARNING",
                       "Failed to enqueue sentinel promptly; proceeding to cancel writer "
                       "task.") == 1;
    });
    co_await holder->release();
    co_await stop;
    EXPECT_TRUE(co_await running);
    // "b" was in the queue, so the writer takes it after finishing "a", sees the shutdown and
    // refuses it.
    EXPECT_EQ(co_await error_text<vilmep::DBWriterNotRunningError>(queued),
              "Writer shutting down.");
    EXPECT_EQ(log_count_prefix("WARNING", "Timed out waiting for pending queue puts"), 0u);
    EXPECT_EQ(core.pending_puts_, 0u);
    co_await db.close();
  });
}

TEST_F(DBWriter, DeepQueueWarnsFromAThousandQueuedItems) {
  run_test([this]() -> aio::Awaitable<void> {
    DB db(db_file(), options());
    co_await db.start_writer();
    EXPECT_TRUE(co_await db.flush());  // the writer now waits for the next item
    // The first item wakes the writer but stays queued until it runs: the last enqueue sees 1000.
    for (int i = 0; i < 1001; ++i) {
      Params row{std::to_string(i), "s"};
      co_await db.enqueue(kInsert, row);
    }
    // The enqueues find depths from 0 up to 1000, and one warning in total means that 999 was
    // still quiet. The next line pins the depth it reports.
    EXPECT_EQ(log_count_prefix("WARNING", "Write queue depth high: "), 1u);
    EXPECT_EQ(log_count("WARNING", "Write queue depth high: 1000"), 1u);
    EXPECT_TRUE(co_await db.flush_and_close());
    EXPECT_EQ(co_await count_rows(db_file(), "folder_summaries"), 1001);
  });
}

// The arguments are taken by value because the coroutine is spawned as a task and goes on after
// the caller's temporaries are gone. The prefix keeps the two writers' rows apart: "a0" to "a999"
// and "b0" to "b999".
aio::Awaitable<bool> write_rows(std::string path, std::string prefix, vilmep::DBOptions o) {
  DB db(std::move(path), std::move(o));
  co_await db.start_writer();
  for (int i = 0; i < 1000; ++i) {
    Params row{prefix + std::to_string(i), "s"};
    co_await db.enqueue(kInsert, row);
  }
  // None of the inserts was waited for, so the flush is what makes the result cover all 1000 of
  // them.
  co_return co_await db.flush_and_close();
}

TEST_F(DBWriter, TwoObjectsWritingOneFileLoseNothing) {
  run_test([this]() -> aio::Awaitable<void> {
    auto a = aio::spawn(write_rows(db_file(), "a", options()), "a");
    auto b = aio::spawn(write_rows(db_file(), "b", options()), "b");
    EXPECT_TRUE(co_await a);
    EXPECT_TRUE(co_await b);
    EXPECT_EQ(co_await count_rows(db_file(), "folder_summaries"), 2000);
    // Nobody waits for these inserts, so one that ran out of retries would show up as a warning,
    // not as an exception. Along with the count of 2 x 1000, this rules that out.
    EXPECT_EQ(log_count_prefix("WARNING", "Lock timeout"), 0u);
  });
}

aio::Awaitable<bool> start_and_write(std::string path, std::string rel_path, vilmep::DBOptions o) {
  DB db(std::move(path), std::move(o));
  co_await db.start_writer();
  Params row{rel_path, "s"};
  bool ok = co_await db.enqueue_and_wait(kInsert, row);
  co_await db.close();
  co_return ok;
}

TEST_F(DBWriter, ObjectsStartingTogetherOnANewFileAllStart) {
  run_test([this]() -> aio::Awaitable<void> {
    // Each round uses a new file, because the contest over creating and preparing it happens once
    // per file. Twenty rounds give the three starts more chances to collide.
    for (int round = 0; round < 20; ++round) {
      std::string path = file("new" + std::to_string(round) + ".sqlite");
      std::vector<aio::Task<bool>> writers;
      for (const char* name : {"a", "b", "c"})
        writers.push_back(aio::spawn(start_and_write(path, name, options()), name));
      // Awaited only after all three are spawned, so that their starts can overlap.
      for (auto& w : writers)
        EXPECT_TRUE(co_await w) << "round " << round;
      EXPECT_EQ(co_await count_rows(path, "folder_summaries"), 3);
    }
  });
}

TEST_F(DBWriter, TwoProcessesWritingOneFileLoseNothing) {
  run_test([this]() -> aio::Awaitable<void> {
    // Both children are spawned before either is awaited, so their writes can overlap. Here the
    // file's own locks are all that the writers share, with no common loop or memory.
    std::vector<process::Child> children;
    for (const char* prefix : {"p1-", "p2-"}) {
      process::Options o;
      o.argv = {VILMEP_DB_WRITE_ROWS, db_file(), prefix, "1000"};
      o.out = process::Stdio::kNull;
      // The child's error output goes to the test's own, so a failing child can explain its exit
      // code.
      o.err = process::Stdio::kInherit;
      children.push_back(process::Child::spawn(o));
    }
    for (process::Child& child : children)
      EXPECT_EQ(co_await child.wait(), 0);
    EXPECT_EQ(co_await count_rows(db_file(), "folder_summaries"), 2000);
  });
}

}  // namespace
