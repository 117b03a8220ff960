// aio::Loop: the one event loop of the program, on Boost.Asio's io_context, with the worker pool
// that runs blocking calls and the registry of live tasks.
//
// Everything in the runtime happens on the loop's thread except Loop::post and the completion of
// an aio::Future, which any thread may call. aio::run is the usual way in:
//
//   int main() { return aio::run(main_task()); }
//
// run() drives the loop until the given coroutine ends, then shuts down: every task still alive
// is cancelled and given the grace period to finish, frames of tasks that did not finish are
// destroyed, and every worker thread is joined. Nothing outlives run().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/aio/awaitable.hpp"
#include "base/aio/internal/core.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace aio {

class WorkerPool;

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `fn` on the loop thread, soon. Safe from any thread; after shutdown it is dropped.
  void post(internal::UniqueFunction fn);

  // Whether the caller runs on the thread that drives this loop.
  bool in_loop_thread() const noexcept;

  boost::asio::io_context& context() noexcept;
  WorkerPool& workers() noexcept;

  // Drives the loop until `done()` answers true.
  void run_until(const std::function<bool()>& done);

  // Cancels every live task, runs the loop until they end or `grace` passes, destroys what is
  // left, and joins the worker threads. Called by run(); idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // Number of tasks that have not finished.
  std::size_t live_tasks() const noexcept { return tasks_.size(); }

 private:
  friend class internal::TaskCore;
  struct Impl;
  std::unordered_set<internal::TaskCore*> tasks_;
  bool shut_down_ = false;
  std::unique_ptr<Impl> impl_;  // last: its queued handlers may still reach tasks_
};

// Runs `fn` on `loop`'s thread, soon. Safe from any thread.
void post_to_loop(Loop& loop, internal::UniqueFunction fn);

// The loop running on this thread; throws std::logic_error outside one.
Loop& current_loop();

namespace internal {
// Builds a loop, runs `main` as its first task, shuts the loop down (see Loop::shutdown) and
// returns the main task's outcome as an exception pointer (null on success).
std::exception_ptr run_main(Awaitable<void> main, std::chrono::milliseconds grace);
}  // namespace internal

// Runs `main` on a new loop and returns its result (or rethrows its error) after shutdown.
template <class T>
T run(Awaitable<T> main, std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
  std::optional<T> result;
  auto wrapper = [](Awaitable<T> inner, std::optional<T>& out) -> Awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  std::exception_ptr error = internal::run_main(wrapper(std::move(main), result), grace);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(Awaitable<void> main,
                std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
  std::exception_ptr error = internal::run_main(std::move(main), grace);
  if (error) std::rethrow_exception(error);
}

}  // namespace aio
