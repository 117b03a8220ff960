// Writes: submission onto the writer's queue (with the count of puts in progress that a stop
// waits for), and the execution of one write item in its own transaction with lock retries.
#include <algorithm>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/db/db_core.hpp"

namespace vilmep::db_internal {

namespace {

// Cancels a task that has not ended when the scope is left.
class CancelOnExit {
 public:
  explicit CancelOnExit(aio::AnyTask task) : task_(std::move(task)) {}
  ~CancelOnExit() {
    if (!task_.done()) task_.cancel();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  aio::AnyTask task_;
};

// Cancels a future that is still pending when the scope is left: its waiter gave up, and the
// writer then treats the write as one nobody waits for.
class CancelFutureOnExit {
 public:
  explicit CancelFutureOnExit(aio::Future<bool> future) : future_(std::move(future)) {}
  ~CancelFutureOnExit() {
    if (!future_.done()) future_.cancel();
  }
  CancelFutureOnExit(const CancelFutureOnExit&) = delete;
  CancelFutureOnExit& operator=(const CancelFutureOnExit&) = delete;

 private:
  aio::Future<bool> future_;
};

// Gives back a pending put's count however the put ends.
class PendingPut {
 public:
  // Takes over a count that pending_puts_inc has already raised; the constructor does not raise
  // it.
  explicit PendingPut(Core& core) : core_(core) {}
  ~PendingPut() { core_.pending_puts_dec(); }
  PendingPut(const PendingPut&) = delete;
  PendingPut& operator=(const PendingPut&) = delete;

 private:
  Core& core_;
};

// A done-callback of a task, removed when the scope is left.
class DoneCallback {
 public:
  // task_ has to be declared before id_, because members are initialised in declaration order and
  // id_ is made from task_.
  DoneCallback(aio::AnyTask task, std::function<void(const aio::AnyTask&)> cb)
      : task_(std::move(task)), id_(task_.add_done_callback(std::move(cb))) {}
  ~DoneCallback() { task_.remove_done_callback(id_); }
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  aio::AnyTask task_;
  aio::AnyTask::CallbackId id_;
};

// Returns once `a` or `b` has ended.
aio::Awaitable<void> first_done(const aio::AnyTask& a, const aio::AnyTask& b) {
  // Neither task's error is looked at here; the caller checks which one ended and how.
  if (a.done() || b.done()) co_return;
  // Shared with both callbacks, so the event lives as long as either of them does.
  auto ended = std::make_shared<aio::Event>();
  DoneCallback on_a(a, [ended](const aio::AnyTask&) { ended->set(); });
  DoneCallback on_b(b, [ended](const aio::AnyTask&) { ended->set(); });
  co_await ended->wait();
}

}  // namespace

aio::Awaitable<void> put_element(std::shared_ptr<WriteQueue> queue, QueueElement element) {
  co_await queue->put(std::move(element));
}

aio::Awaitable<void> wait_event(std::shared_ptr<Core> keep, aio::Event& event) {
  (void)keep;
  co_await event.wait();
}

// Only the step from 0 to 1 clears the event, and only the return to 0 sets it again, so it stays
// unset while puts overlap.
void Core::pending_puts_inc() {
  ++pending_puts_;
  if (pending_puts_ == 1) pending_puts_drained_.clear();
}

void Core::pending_puts_dec() {
  // The count is unsigned, so a decrement at 0 would wrap to a huge value and the event would not
  // be set.
  if (pending_puts_ > 0) --pending_puts_;
  if (pending_puts_ == 0) pending_puts_drained_.set();
}

// Without a timeout it waits until the count is 0. With one, running out of time only logs a
// warning and the stop goes on.
aio::Awaitable<void> Core::wait_pending_puts(std::optional<Seconds> timeout) {
  if (pending_puts_drained_.is_set()) co_return;
  if (!timeout) {
    co_await pending_puts_drained_.wait();
    co_return;
  }
  bool timed_out = false;
  try {
    co_await aio::wait_for(wait_event(shared_from_this(), pending_puts_drained_),
                           std::chrono::duration_cast<aio::Duration>(*timeout));
  } catch (const aio::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    logger_->warning(
        "Timed out waiting for pending queue puts to finish (pending={}); proceeding with "
        "shutdown.",
        pending_puts_);
  }
}

// Works in two phases. Admission checks the state and counts the put under the lifecycle lock; the
// put itself runs after the lock is released. Waiting for room with the lock held would block the
// very stop that is meant to interrupt the wait.
aio::Awaitable<void> Core::put_write_item(WriteItem item) {
  std::shared_ptr<WriteQueue> queue;
  {
    auto held = co_await lifecycle_lock_.acquire();
    if (closed_) throw DBClosedError("DB is closed.");
    if (shutting_down_) {
      throw DBWriterNotRunningError("Writer is shutting down; no new writes accepted.");
    }
    if (!queue_ || !writer_running_)
      throw DBWriterNotRunningError("Writer not available for writes.");
    // Copied under the lock, so the put stays with the writer run that admitted it.
    queue = queue_;
    if (queue->size() >= LARGE_QUEUE_WARN_THRESHOLD) {
      logger_->warning("Write queue depth high: {}", queue->size());
    }
    // Raised before the lock is released, so a stop that takes the lock next already sees this
    // put.
    pending_puts_inc();
  }
  PendingPut counted(*this);
  if (shutdown_event_.is_set()) {
    throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
  }
  // With room in the queue the put cannot wait, so there is nothing to race the shutdown with.
  if (!queue->full()) {
    queue->put_nowait(std::move(item));
    co_return;
  }
  // With the queue full, the put races the shutdown event; otherwise a submitter could wait for
  // room that a stopped writer will not make.
  aio::Task<void> put = aio::spawn(put_element(queue, std::move(item)), "vilmep.db.queue_put");
  aio::Task<void> shutdown_wait =
      aio::spawn(wait_event(shared_from_this(), shutdown_event_), "vilmep.db.shutdown_wait");
  CancelOnExit stop_shutdown_wait(shutdown_wait);
  CancelOnExit stop_put(put);  // a submitter that is cancelled takes its put with it
  co_await first_done(put, shutdown_wait);
  if (shutdown_wait.done() && shutdown_event_.is_set()) {
    if (!put.done()) {
      put.cancel();
      // The cancelled put is awaited before the scope gives its count back, so it can no longer
      // add to the queue when the stop goes on to drain it.
      std::vector<aio::AnyTask> tasks{put};
      co_await aio::wait_all(std::move(tasks));
    }
    throw DBWriterNotRunningError("Writer is shutting down; write was not enqueued.");
  }
  // The task has ended by now; awaiting it passes on an error of the put.
  co_await put;
}

aio::Awaitable<void> Core::enqueue(std::string sql, Params params) {
  try {
    check_open();
    bind_loop();
    require_writer();
    // No future, 10 retries and no raise: the writer makes up to 11 attempts and logs a lasting
    // failure.
    WriteItem item{std::move(sql), std::move(params), std::nullopt, 10, false};
    co_await put_write_item(std::move(item));
  } catch (const DBError& e) {
    // A fire-and-forget caller gets no exception for a refused write, only this log line; a cancel
    // still passes through below.
    logger_->warning("enqueue(): write failed fast: {}", e.what());
  } catch (...) {
    aio::rethrow_if_cancelled();
    logger_->error("enqueue(): unexpected error:\n{}", error_trace(std::current_exception()));
  }
}

// Refusals such as a stopped writer are thrown from here, while failures of the statement arrive
// through the future. raise_on_error governs only the lock timeout, which otherwise answers false;
// other SQL errors are thrown either way.
aio::Awaitable<bool> Core::enqueue_and_wait(std::string sql, Params params, WriteOptions options) {
  check_open();
  bind_loop();
  require_writer();
  aio::Future<bool> future;
  // A negative retry count becomes 0, which still means one attempt.
  WriteItem item{std::move(sql), std::move(params), future, std::max(0, options.max_retries),
                 options.raise_on_error};
  co_await put_write_item(std::move(item));
  // If the caller is cancelled while waiting, the future is cancelled too, but the queued write
  // still runs.
  CancelFutureOnExit give_up(future);
  co_return co_await future;
}

namespace {

// Wraps the future in a coroutine, the form wait_for is given here.
aio::Awaitable<bool> await_future(aio::Future<bool> future) {
  co_return co_await future;
}

}  // namespace

// Queues a harmless statement behind the earlier writes and waits for its outcome, which arrives
// once the writer has dealt with them. The answer speaks for this barrier alone: an earlier write
// may have failed. The barrier runs in its own transaction like any item, so it can meet a lock
// timeout too.
aio::Awaitable<bool> Core::flush(FlushOptions options) {
  check_open();
  bind_loop();
  require_writer();
  aio::Future<bool> future;
  WriteItem barrier{"SELECT 1;", Params(), future, std::max(0, options.max_retries),
                    options.raise_on_error};
  co_await put_write_item(std::move(barrier));
  CancelFutureOnExit give_up(future);
  if (!options.timeout) co_return co_await future;
  std::exception_ptr timed_out;
  try {
    // The time limit starts once the barrier is in the queue; waiting for room there is not part
    // of it.
    co_return co_await aio::wait_for(await_future(future),
                                     std::chrono::duration_cast<aio::Duration>(*options.timeout));
  } catch (const aio::TimeoutError&) {
    timed_out = std::current_exception();
  }
  future.cancel();  // the barrier stays queued; the writer drops its outcome
  if (!options.raise_on_error) co_return false;
  throw DBFlushTimeoutError(
      fmt::format("flush() timed out after {:.3f}s while waiting for queued writes to drain.",
                  options.timeout->count()),
      timed_out);
}

aio::Awaitable<bool> Core::flush_and_close(FlushOptions options) {
  bool result = true;
  std::exception_ptr error;
  // Without a running writer there is nothing to flush, and the answer stays true.
  if (writer_running_) {
    try {
      result = co_await flush(options);
    } catch (...) {
      // Any failure of the flush, a cancel included, is held back so that the close below still
      // takes place.
      error = std::current_exception();  // passed on once the object is closed
    }
  }
  co_await close();
  if (error) std::rethrow_exception(error);
  co_return result;
}

// True means that no transaction is left open; false tells the caller that the connection can no
// longer be relied on.
aio::Awaitable<bool> Core::safe_rollback(sqlite::Connection& conn) {
  std::exception_ptr error;
  try {
    co_await conn.rollback();
    co_return true;
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  std::string message = error_message(error);
  // SQLite reports a rollback with nothing to roll back as an error, yet the state is the wanted
  // one.
  if (text::to_lower(message).find("no transaction") != std::string::npos) co_return true;
  logger_->warning("Rollback failed: {}. Connection may be unhealthy.", message);
  co_return false;
}

// Answers true after a commit and false when lock retries run out without a raise.
// ConnUnhealthyError means a rollback failed, which makes handle_element reconnect and run the
// item again. Other errors go to the item's outcome.
aio::Awaitable<bool> Core::execute_with_retries(sqlite::Connection& conn, const WriteItem& item) {
  const std::string& sql = item.sql;
  // One random base per item, from 0.05 to 0.1 s, keeps competing writers from retrying in step.
  const Seconds base(uniform(0.05, 0.1));
  if (conn.in_transaction()) {
    logger_->warning("Writer connection was already in a transaction; rolling back defensively.");
    const bool rolled_back = co_await safe_rollback(conn);
    if (!rolled_back) {
      throw ConnUnhealthyError("Defensive rollback failed; connection may be poisoned.");
    }
  }
  // The first try is not a retry: max_retries of 2 gives attempts 0, 1 and 2.
  for (int attempt = 0; attempt <= item.max_retries; ++attempt) {
    bool began = false;
    std::exception_ptr error;
    try {
      // IMMEDIATE takes SQLite's write lock at once, so a competing writer normally shows up here,
      // before the item's own statement has run.
      co_await conn.execute("BEGIN IMMEDIATE;");
      began = true;
      co_await conn.execute(sql, item.params);
      co_await conn.commit();
      co_return true;
    } catch (...) {
      aio::rethrow_if_cancelled();
      error = std::current_exception();
    }
    bool operational = is_operational_error(error);
    // Rolled back before the error is judged, so that neither a retry nor the next item starts
    // inside a leftover transaction.
    if (began) {
      const bool rolled_back = co_await safe_rollback(conn);
      if (!rolled_back) {
        throw ConnUnhealthyError(
            operational ? "Rollback failed after OperationalError; connection may be poisoned."
                        : "Rollback failed after exception; connection may be poisoned.",
            error);
      }
    } else if (conn.in_transaction()) {
      // BEGIN reported an error but a transaction is open all the same, so it is rolled back too.
      const bool rolled_back = co_await safe_rollback(conn);
      if (!rolled_back) {
        throw ConnUnhealthyError(operational ? "Rollback failed (in_transaction) after "
                                               "OperationalError; connection may be poisoned."
                                             : "Rollback failed (in_transaction) after "
                                               "exception; connection may be poisoned.",
                                 error);
      }
    }
    // Retrying cannot help an error such as a broken constraint, so it leaves at once. The next
    // check does the same for operational errors that are not about locks.
    if (!operational) std::rethrow_exception(error);
    std::string message = error_message(error);
    if (!DB::is_lock_error_message(text::to_lower(message))) std::rethrow_exception(error);
    if (attempt < item.max_retries) {
      const Seconds delay = DB::compute_backoff_delay(base, attempt, seams_.uniform);
      logger_->debug("Lock retry {}/{} (delay={:.3f}s): {}", attempt + 1, item.max_retries,
                     delay.count(), message);
      co_await pause(delay);
      continue;
    }
    // Reached when the last attempt also met a lock; with max_retries of 2 that is the third one.
    std::string timeout_text = "Lock timeout after " + std::to_string(item.max_retries) +
                               " retries for SQL: " + text::py_repr(sql);
    // Nobody receives the false of a fire-and-forget write, so the log is the only trace of its
    // loss.
    if (!item.future) {
      logger_->warning("{}", timeout_text);
      co_return false;
    }
    if (!item.raise_on_lock_timeout) co_return false;
    throw DBLockTimeoutError(timeout_text, error);
  }
  // Reached only if the loop never ran, which takes a negative max_retries; the items built in
  // this code have 0 or more.
  co_return false;
}

}  // namespace vilmep::db_internal
