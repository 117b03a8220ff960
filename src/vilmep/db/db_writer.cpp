// The writer: its task's loop over the write queue, the replacement of a connection that can no
// longer be rolled back, and the life cycle that starts, stops and closes it.
#include <chrono>
#include <string>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/db/db_core.hpp"

namespace vilmep::db_internal {

namespace {

// A future that is already done, for example one cancelled by a waiter that gave up, counts as
// nobody waiting.
bool is_pending(const WriteItem& item) {
  return item.future && !item.future->done();
}

void resolve(const WriteItem& item, bool answer) {
  if (is_pending(item)) item.future->set_result(answer);
}

// Fails the item's future when someone still waits for it; false when nobody does.
bool fail_pending(const WriteItem& item, const std::exception_ptr& error) {
  if (!is_pending(item)) return false;
  item.future->set_exception(error);
  return true;
}

std::exception_ptr shutting_down_error() {
  return std::make_exception_ptr(DBWriterNotRunningError("Writer shutting down."));
}

// Rounds up, so that a short positive wait such as 0.0004 s becomes 1 ms and not 0.
std::chrono::milliseconds to_millis(Seconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The item a writer was executing when it ended without finishing it (it was cancelled) gets the
// stop's error, so that its waiter is released.
void fail_in_flight(Core& core, const std::exception_ptr& exc) {
  // A writer that is still running answers its item itself, so the future is touched only after
  // the task has ended.
  if (!core.writer_task_.valid() || !core.writer_task_.done()) return;
  if (core.in_flight_ && !core.in_flight_->done()) core.in_flight_->set_exception(exc);
  core.in_flight_.reset();
}

}  // namespace

void Core::log_permanent_write_failure(const std::string& sql, const Params& params,
                                       const std::exception_ptr& exc) {
  logger_->error("Permanent write failure: sql={} params={} error={}", text::py_repr(sql),
                 DB::sanitize_params(params), error_repr(exc));
}

// Replaces the writer's connection in steps: close the old one, open a new one, check its schema,
// and only then store it. Callers pass *writer_conn_ as old_conn, so the reference is dead once
// the new connection is moved in and must not be used after that.
aio::Awaitable<void> Core::reconnect_writer_connection(sqlite::Connection& old_conn) {
  // A stop is waiting for the writer to end, so no new connection is opened for it.
  if (shutdown_event_.is_set()) {
    throw DBWriterNotRunningError("Writer is shutting down; reconnect aborted.");
  }
  try {
    co_await old_conn.close();
  } catch (...) {
    aio::rethrow_if_cancelled();
    logger_->warning("Failed to close unhealthy writer connection:\n{}",
                     error_trace(std::current_exception()));
  }
  // Until a new connection is in place the next item has to reconnect first.
  writer_conn_broken_ = true;
  // If this throws, writer_conn_ still points to the closed old connection and the broken flag
  // stays set, so the next item comes back here. Closing the old connection again can at worst log
  // another warning.
  auto conn = co_await open_rw_connection(/*set_wal=*/true);
  // The error is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the cleanup below has to await. The same pattern recurs throughout the writer.
  std::exception_ptr error;
  try {
    co_await ensure_schema_exists(*conn);
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  if (error) {
    try {
      co_await conn->close();
    } catch (...) {
      aio::rethrow_if_cancelled();
      // The schema error is the one the caller needs; a failed close adds nothing to it.
    }
    std::rethrow_exception(error);
  }
  // Stored only after the schema step has passed, so that the flag is never cleared for a
  // connection that failed it.
  writer_conn_ = std::move(conn);
  writer_conn_broken_ = false;
}

namespace {

// The outcome of an item that failed: its waiter gets the error, else it is logged.
void report_failure(Core& core, const WriteItem& item, const std::exception_ptr& error) {
  // Either the waiter or the log learns of the failure, not both.
  if (!fail_pending(item, error)) core.log_permanent_write_failure(item.sql, item.params, error);
}

// Handles one element taken from the queue; answers whether the writer loop ends.
aio::Awaitable<bool> handle_element(Core& core, QueueElement element) {
  if (!element) co_return true;  // the stop marker
  const WriteItem& item = *element;
  // Once a stop has begun, the first write item taken ends the loop, even ahead of the stop
  // marker. The items behind it stay queued for drain_queue_resolve_futures to fail.
  if (core.shutdown_event_.is_set()) {
    fail_pending(item, shutting_down_error());
    co_return true;
  }
  // Published before the first await, so that fail_in_flight can reach the waiter if a cancel ends
  // this coroutine midway.
  core.in_flight_ = item.future;
  std::exception_ptr error;
  bool answer = false;
  try {
    // A failed reconnect is reported as this item's outcome; the flag stays set, so the next item
    // tries again.
    if (core.writer_conn_broken_) co_await core.reconnect_writer_connection(*core.writer_conn_);
    answer = co_await core.execute_with_retries(*core.writer_conn_, item);
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  // An unhealthy connection gives the item one reconnect and one more full run with its own
  // retries. If that run fails too, even with the same error type, the failure is reported and the
  // loop moves on.
  if (error && aio::holds<ConnUnhealthyError>(error)) {
    if (core.shutdown_event_.is_set()) {
      fail_pending(item, shutting_down_error());
      co_return true;
    }
    core.logger_->error("Writer connection unhealthy: {}. Reconnecting...", error_message(error));
    // Cleared so that only the second run decides the outcome.
    error = nullptr;
    try {
      co_await core.reconnect_writer_connection(*core.writer_conn_);
      answer = co_await core.execute_with_retries(*core.writer_conn_, item);
    } catch (...) {
      aio::rethrow_if_cancelled();
      error = std::current_exception();
    }
    if (error) {
      report_failure(core, item, error);
    } else {
      resolve(item, answer);
    }
  } else if (!error) {
    resolve(item, answer);
  } else if (aio::holds<DBLockTimeoutError>(error)) {
    // execute_with_retries throws this error only for items that have a future, so finding nobody
    // waiting means the waiter gave up in the meantime.
    if (!fail_pending(item, error)) {
      core.logger_->error("Writer lock timeout (swallowed): {}", error_message(error));
    }
  } else {
    report_failure(core, item, error);
  }
  core.in_flight_.reset();
  co_return false;
}

}  // namespace

aio::Awaitable<void> Core::writer_loop() {
  // start_writer sets both before it spawns the task. A throw here is kept as the task's error,
  // which a later stop logs.
  if (!queue_ || !writer_conn_) {
    throw std::logic_error("the writer started without its queue or connection");
  }
  // The local pointer keeps this run on its own queue even if queue_ is replaced or reset.
  std::shared_ptr<WriteQueue> queue = queue_;
  for (;;) {
    std::exception_ptr error;
    bool end = false;
    try {
      QueueElement element = co_await queue->get();
      end = co_await handle_element(*this, std::move(element));
    } catch (...) {
      // A cancel lands here as well and is told apart below. Any other error is logged and the
      // loop continues, so one bad item does not end the writer.
      error = std::current_exception();
    }
    if (!error) {
      if (end) co_return;
      continue;
    }
    if (aio::is_cancelled(error)) co_return;  // a cancelled writer ends quietly
    logger_->critical("Writer loop internal error:\n{}", error_trace(error));
  }
}

// Needs the writer to have ended, or both would take from the same queue. Items without a future
// are discarded and show up only in the count.
void Core::drain_queue_resolve_futures(const std::exception_ptr& exc) {
  if (!queue_) return;
  std::size_t drained = 0;
  while (!queue_->empty()) {
    QueueElement element = queue_->get_nowait();
    ++drained;
    if (element) fail_pending(*element, exc);
  }
  if (drained != 0) logger_->debug("Drained {} queued write items during shutdown.", drained);
}

// Ends the writer in rising steps: a stop marker, a bounded wait, then a cancel. After that the
// item in progress and the queued ones get shutdown_exc. Both callers set shutdown_event_ first,
// which makes the writer stop at its next item instead of working through the queue.
aio::Awaitable<void> Core::stop_writer_task_and_drain(std::exception_ptr shutdown_exc) {
  if (!queue_) co_return;
  std::exception_ptr escaping;
  try {
    bool marker_queued = false;
    if (!queue_->full()) {
      queue_->put_nowait(std::nullopt);
      marker_queued = true;
    } else {
      try {
        // A full queue gets a limited time to make room. Failing here is not fatal: the writer
        // also ends at its next write item because the shutdown event is set, and otherwise it is
        // cancelled below.
        co_await aio::wait_for(put_element(queue_, std::nullopt),
                               std::chrono::duration_cast<aio::Duration>(seams_.sentinel_wait));
        marker_queued = true;
      } catch (...) {
        aio::rethrow_if_cancelled();
      }
    }
    if (!marker_queued) {
      logger_->warning("Failed to enqueue sentinel promptly; proceeding to cancel writer task.");
    }
    if (writer_task_.valid()) {
      std::vector<aio::AnyTask> writer{writer_task_};
      co_await aio::wait_all(writer, to_millis(seams_.writer_stop_wait));
      if (!writer_task_.done()) {
        logger_->warning("Writer task timed out during shutdown; cancelling...");
        writer_task_.cancel();
        // This wait has no limit, since the callers close the connection next and the writer must
        // no longer be using it.
        co_await aio::wait_all(writer);
        if (std::exception_ptr error = writer_task_.error()) {
          logger_->error("Writer task error after cancel: {}", error_trace(error));
        }
      } else if (std::exception_ptr error = writer_task_.error()) {
        logger_->error("Writer task error during shutdown: {}", error_trace(error));
      }
    }
  } catch (...) {
    escaping = std::current_exception();  // the drain below runs on every road out
  }
  if (escaping && writer_task_.valid() && !writer_task_.done()) {
    // Whatever interrupted the stop, the writer ends before its connection may be closed.
    writer_task_.cancel();
    std::vector<aio::AnyTask> writer{writer_task_};
    co_await aio::wait_all(writer);
  }
  // Comes after the waits above because fail_in_flight does nothing while the task is still
  // running.
  fail_in_flight(*this, shutdown_exc);
  try {
    drain_queue_resolve_futures(shutdown_exc);
  } catch (...) {
    aio::rethrow_if_cancelled();
    logger_->error("Failed while draining write queue during shutdown: {}",
                   error_trace(std::current_exception()));
  }
  if (escaping) std::rethrow_exception(escaping);
}

aio::Awaitable<void> Core::start_writer() {
  auto held = co_await lifecycle_lock_.acquire();
  check_open();
  bind_loop();
  if (writer_running_) {
    // writer_running_ records that a writer was started, not that it still runs; a loop that was
    // cancelled leaves the flag set.
    if (!writer_task_.done()) {
      logger_->debug("start_writer(): writer already running; no-op.");
      co_return;
    }
    // The writer's task has ended on its own: retire what is left of it and start anew.
    logger_->warning("start_writer(): writer task had ended; replacing it.");
    std::exception_ptr stopped = std::make_exception_ptr(
        DBWriterNotRunningError("Writer stopped; pending writes cancelled."));
    fail_in_flight(*this, stopped);
    drain_queue_resolve_futures(stopped);
    co_await close_writer_conn();
    writer_task_ = {};
    writer_running_ = false;
  }
  // Each run gets its own queue, so a put admitted for an earlier run cannot reach this writer.
  create_new_writer_queue();
  std::exception_ptr error;
  try {
    // Connection and schema come before the spawn, because writer_loop refuses to run without a
    // connection and its first item may need the tables.
    writer_conn_ = co_await open_rw_connection(/*set_wal=*/true);
    co_await ensure_schema_exists(*writer_conn_);
    // No await separates these lines, so other coroutines on the loop see the state and the task
    // change together. The event has to be cleared before the writer takes an item, or it would
    // end at once.
    shutting_down_ = false;
    shutdown_event_.clear();
    writer_conn_broken_ = false;
    in_flight_.reset();
    writer_task_ = aio::spawn(keep_alive(shared_from_this(), writer_loop()), "vilmep.db.writer");
    writer_running_ = true;
    logger_->debug("start_writer(): writer started.");
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  if (!error) co_return;
  // A failed start leaves the object in its shutting-down state, in which put_write_item refuses
  // writes until a later start succeeds.
  writer_running_ = false;
  writer_task_ = {};
  shutting_down_ = true;
  shutdown_event_.set();
  co_await close_writer_conn();
  std::rethrow_exception(error);
}

aio::Awaitable<void> run_to_completion(std::shared_ptr<Core> core, aio::Awaitable<void> body,
                                       std::string name) {
  aio::Task<void> task = aio::spawn(keep_alive(std::move(core), std::move(body)), std::move(name));
  co_await aio::shield(task);
}

aio::Awaitable<void> Core::stop_writer() {
  return run_to_completion(shared_from_this(), stop_writer_now(), "vilmep.db.stop_writer");
}

aio::Awaitable<void> Core::close() {
  return run_to_completion(shared_from_this(), close_now(), "vilmep.db.close");
}

aio::Awaitable<void> Core::stop_writer_now() {
  auto held = co_await lifecycle_lock_.acquire();
  // Checked under the lock, as a close may have finished while this stop waited for it.
  check_open();
  bind_loop();
  if (!writer_running_) {
    logger_->debug("stop_writer(): writer not running; no-op.");
    co_return;
  }
  // The flag turns new puts away and the event wakes those waiting for room. put_write_item counts
  // itself under the lifecycle lock held here, so the pending count can only fall during the wait.
  shutting_down_ = true;
  shutdown_event_.set();
  co_await wait_pending_puts(seams_.pending_puts_wait);
  std::exception_ptr error;
  try {
    co_await stop_writer_task_and_drain(std::make_exception_ptr(
        DBWriterNotRunningError("Writer stopped; pending writes cancelled.")));
  } catch (...) {
    error = std::current_exception();  // passed on after the writer fields are reset
  }
  // The writer has ended by now, even if the stop threw, so nothing is using the connection.
  co_await close_writer_conn();
  writer_task_ = {};
  writer_running_ = false;
  // Only the flag is cleared; the event stays set until the next start. Until then writes are
  // refused because writer_running_ is false.
  shutting_down_ = false;
  if (error) std::rethrow_exception(error);
  logger_->debug(
      "stop_writer(): writer stopped; writer connection closed; read connection kept open.");
}

aio::Awaitable<void> Core::close_now() {
  auto held = co_await lifecycle_lock_.acquire();
  // Closing a second time does nothing, and a second caller gets here only after the first close
  // has released the lock.
  if (closed_) co_return;
  bind_loop(/*best_effort=*/true);
  // Set before the first long wait, so that writes arriving during the close meet DBClosedError.
  closed_ = true;
  shutting_down_ = true;
  shutdown_event_.set();
  co_await wait_pending_puts(seams_.pending_puts_wait);
  std::exception_ptr error;
  try {
    if (writer_running_) {
      co_await stop_writer_task_and_drain(
          std::make_exception_ptr(DBClosedError("DB closed; pending writes cancelled.")));
    }
    co_await close_writer_conn();
    // Waits for a read in progress to finish before its connection is closed.
    auto reading = co_await read_op_lock_.acquire();
    co_await close_read_conn();
  } catch (...) {
    error = std::current_exception();  // passed on after the fields are reset
  }
  writer_task_ = {};
  writer_running_ = false;
  // Puts still in progress hold their own pointer to the queue, so this reset does not pull it
  // from under them.
  queue_.reset();
  shutting_down_ = false;
  if (error) std::rethrow_exception(error);
}

}  // namespace vilmep::db_internal
