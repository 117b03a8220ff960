// The DB handle, the object's state and checks, loop binding, and the back-off and error helpers.
#include "vilmep/db/db.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <typeinfo>

#include <cxxabi.h>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/sqlite/error.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/db/db_core.hpp"

namespace vilmep {

namespace db_internal {

namespace {

// The engine belongs to the calling thread and is seeded once, at that thread's first draw, so
// draws on different threads share no state and need no lock.
double default_uniform(double lo, double hi) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(lo, hi)(engine);
}

aio::Awaitable<void> default_sleep(Seconds d) {
  co_await aio::sleep(std::chrono::duration_cast<aio::Duration>(d));
}

// The class name of an error without its namespaces; sqlite errors by their category.
std::string type_name(const std::exception& e) {
  if (const auto* sq = dynamic_cast<const sqlite::Error*>(&e)) {
    return std::string(sqlite::kind_name(sq->kind()));
  }
  // The demangler allocates its result with malloc, so it is copied into a string and then
  // released with free, not delete. When demangling fails the raw mangled name is used, and free
  // on the null pointer does nothing.
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  // "vilmep::DBClosedError" becomes "DBClosedError"; a name without "::" is kept whole.
  std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

// An error of another type, DBError included, answers false. The retry loops for the journal mode
// and the schema also ask is_lock_error_message, because not every operational error is a lock.
bool is_operational_error(const std::exception_ptr& error) {
  const auto* e = aio::as<sqlite::Error>(error);
  return e && e->is_operational();
}

std::string error_message(const std::exception_ptr& error) {
  return aio::error_message(error);
}

// Walks the chain of causes from the outermost error inwards, one "Caused by: " line for each
// step. Only a DBError carries a cause, so the walk ends at the first error of another type or at
// a DBError without one. An empty pointer gives an empty text.
std::string error_trace(const std::exception_ptr& error) {
  std::string text;
  std::exception_ptr current = error;
  while (current) {
    std::exception_ptr next;
    try {
      // This handler has to stand before the one for std::exception, from which DBError derives;
      // the other way round the cause would never be read and the chain would stop after one
      // entry.
      std::rethrow_exception(current);
    } catch (const DBError& e) {
      text += type_name(e) + ": " + e.what();
      next = e.cause();
    } catch (const std::exception& e) {
      text += type_name(e) + ": " + e.what();
    } catch (...) {
      text += "unknown error";
    }
    if (next) text += "\nCaused by: ";
    current = next;
  }
  return text;
}

// `error` must not be empty, since rethrowing an empty pointer is undefined; require_writer tests
// it before calling.
std::string error_repr(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return type_name(e) + "(" + text::py_repr(e.what()) + ")";
  } catch (...) {
    return "unknown error";
  }
}

Core::Core(std::optional<std::string> path, DBOptions options)
    : path_(std::move(path)),
      max_queue_size_(options.max_queue_size),
      logger_(options.logger ? options.logger : &logging::get_logger("vilmep.db")),
      seams_(std::move(options.seams)),
      integrity_checked_(!options.check_integrity) {
  // A new object has no queue put in progress, so the event starts in its drained state.
  pending_puts_drained_.set();
}

// The path stays empty here. The functions that reach the file test folder_file_ first, because
// db_path() throws without a path.
Core::Core(sqlite::FolderFile file, DBOptions options) : Core(std::nullopt, std::move(options)) {
  folder_file_ = std::move(file);
}

double Core::uniform(double lo, double hi) const {
  return seams_.uniform ? seams_.uniform(lo, hi) : default_uniform(lo, hi);
}

aio::Awaitable<void> Core::pause(Seconds delay) const {
  return seams_.sleep ? seams_.sleep(delay) : default_sleep(delay);
}

// Ties the object to the running loop on the first call and accepts only that loop afterwards.
// `best_effort` matters in one case: no loop is running and none was ever bound, where it turns
// the error into a quiet return with the object still unbound.
void Core::bind_loop(bool best_effort) {
  aio::Loop* running = nullptr;
  try {
    running = &aio::current_loop();
  } catch (const std::logic_error&) {
    running = nullptr;
  }
  if (!running) {
    // Tested before `best_effort`, so an object already bound to a loop is refused outside it even
    // on a best-effort call.
    if (loop_) {
      throw std::runtime_error(
          "DB.close()/lifecycle called without a running event loop, but this DB instance is "
          "already bound to a loop. Call close() from the same async context that created or "
          "used this DB instance.");
    }
    if (best_effort) return;
    throw std::runtime_error("no running event loop");
  }
  if (!loop_) {
    loop_ = running;
    return;
  }
  if (loop_ == running) return;
  throw std::runtime_error(
      "This DB instance is used from a different event loop than the one it is bound to. Create "
      "one DB instance per event loop/thread/process.");
}

void Core::check_open() const {
  if (closed_) throw DBClosedError("DB is closed; create a new instance to use the database.");
}

// Throws unless a write can be queued now. The closed state is tested first, so a closed object
// reports DBClosedError rather than a writer that is not running. validity of the task is tested
// before done() is asked of it.
void Core::require_writer() const {
  if (closed_) throw DBClosedError("DB is closed.");
  if (!writer_running_ || !queue_ || !writer_conn_ || !writer_task_.valid()) {
    throw DBWriterNotRunningError(
        "Writer is not running. Call 'await db.start_writer()' before enqueueing writes.");
  }
  // The fields above can all still be set after the task has ended by itself, so its completion
  // needs its own test. The task's error goes to the log only; the caller gets the same exception
  // with or without one.
  if (!writer_task_.done()) return;
  // A cancelled writer has no error and counts as terminated unexpectedly.
  if (std::exception_ptr error = writer_task_.error()) {
    logger_->error("Writer task has terminated with error: {}", error_repr(error));
  } else {
    logger_->error("Writer task has terminated unexpectedly.");
  }
  throw DBWriterNotRunningError(
      "Writer task is not running (terminated). Call 'await db.start_writer()' to restart.");
}

// A capacity of 0 means unbounded. Negative values are mapped to 0 before the cast, which would
// otherwise turn -1 into a huge unsigned number.
void Core::create_new_writer_queue() {
  long long capacity = max_queue_size_.value_or(0);
  queue_ = std::make_shared<WriteQueue>(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
}

}  // namespace db_internal

using db_internal::Core;
using db_internal::keep_alive;

DB::DB(std::optional<std::string> path, DBOptions options)
    : core_(std::make_shared<Core>(std::move(path), std::move(options))) {}

DB::DB(sqlite::FolderFile file, DBOptions options)
    : core_(std::make_shared<Core>(std::move(file), std::move(options))) {}

DB::~DB() {
  // A moved-from DB has no core, as happens when one is moved into with_db(), so the pointer is
  // tested before it is used. Closing has to be awaited, which a destructor cannot do.
  if (!core_ || core_->closed_) return;
  core_->logger_->debug("DB.__del__ called while not closed; no cleanup performed.");
}

aio::Awaitable<void> DB::start_writer() {
  return keep_alive(core_, core_->start_writer());
}

aio::Awaitable<void> DB::stop_writer() {
  return keep_alive(core_, core_->stop_writer());
}

aio::Awaitable<bool> DB::flush(FlushOptions options) {
  return keep_alive(core_, core_->flush(options));
}

aio::Awaitable<bool> DB::flush_and_close(FlushOptions options) {
  return keep_alive(core_, core_->flush_and_close(options));
}

aio::Awaitable<void> DB::close() {
  return keep_alive(core_, core_->close());
}

aio::Awaitable<std::optional<Row>> DB::fetch_one(std::string sql, Params params) {
  return keep_alive(core_, core_->fetch_one(std::move(sql), std::move(params)));
}

aio::Awaitable<std::vector<Row>> DB::fetch_all(std::string sql, Params params) {
  return keep_alive(core_, core_->fetch_all(std::move(sql), std::move(params)));
}

aio::Awaitable<void> DB::enqueue(std::string sql, Params params) {
  return keep_alive(core_, core_->enqueue(std::move(sql), std::move(params)));
}

aio::Awaitable<bool> DB::enqueue_and_wait(std::string sql, Params params, WriteOptions options) {
  return keep_alive(core_, core_->enqueue_and_wait(std::move(sql), std::move(params), options));
}

// The search is case-sensitive, so callers lower-case the message first: "error: database is
// locked" matches, "Database is locked" does not.
bool DB::is_lock_error_message(std::string_view msg_lower) {
  return std::any_of(
      kLockErrorSubstrings.begin(), kLockErrorSubstrings.end(),
      [&](std::string_view s) { return msg_lower.find(s) != std::string_view::npos; });
}

Seconds DB::compute_backoff_delay(Seconds base, int attempt,
                                  const std::function<double(double, double)>& uniform) {
  // Attempts count from 0. With a base of 0.08 s, attempt 3 gives 0.64 s plus a jitter of up to
  // 0.08 s, and attempt 5 gives 2.56 s, which is cut to 2 s. The jitter does not grow with the
  // attempt, and the cap comes after it, so once the cap is reached the delays are exactly 2 s.
  const Seconds exp = base * std::pow(2.0, attempt);
  const Seconds jitter(uniform ? uniform(0.0, base.count())
                               : db_internal::default_uniform(0.0, base.count()));
  return std::min<Seconds>(exp + jitter, std::chrono::seconds(2));
}

}  // namespace vilmep
