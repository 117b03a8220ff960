// Time in the async runtime: sleep, yield_now and wait_for.
//
//   co_await aio::sleep(std::chrono::milliseconds(200));
//   auto reply = co_await aio::wait_for(fetch(), std::chrono::seconds(30));  // aio::TimeoutError
//
// wait_for runs its awaitable as a task of its own; on time-out it cancels that task, waits for
// it to end and throws aio::TimeoutError (or returns the value when the task finished anyway). A
// zero or negative time-out cancels it before it runs. A cancel of the waiter is passed on to the
// inner task the same way, and the waiter then ends cancelled whatever the inner task ended with.
// Unlike asyncio 3.11, that holds even when the inner task had already ended: a cancel request is
// never lost.
#pragma once

#include <chrono>
#include <coroutine>
#include <optional>

#include "base/aio/awaitable.hpp"
#include "base/aio/cancel.hpp"
#include "base/aio/internal/core.hpp"
#include "base/aio/internal/timer.hpp"
#include "base/aio/task.hpp"

namespace aio {

using Duration = std::chrono::nanoseconds;

namespace internal {

class SleepNode final : public WaitNode {
 public:
  explicit SleepNode(Duration d);
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume() { check_cancelled(); }
  bool on_cancel() override;

 private:
  Duration duration_;
  std::optional<Timer> timer_;
};

// Waits for a task to end, passing the waiter's cancel on; after `timeout` cancels the task and
// goes on waiting for its end.
class DeadlineNode final : public WaitNode {
 public:
  DeadlineNode(std::shared_ptr<TaskCore> target, Duration timeout);
  ~DeadlineNode() override;
  bool await_ready() const noexcept { return target_->done(); }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume();
  bool on_cancel() override;
  bool timed_out() const noexcept { return timed_out_; }

 private:
  std::shared_ptr<TaskCore> target_;
  Duration timeout_;
  std::optional<Timer> timer_;
  std::optional<TaskCore::CallbackId> callback_;
  bool timed_out_ = false;
  bool waiter_cancelled_ = false;
};

}  // namespace internal

// Suspends for `d`. A zero or negative duration yields to the loop once.
[[nodiscard]] inline internal::SleepNode sleep(Duration d) {
  return internal::SleepNode(d);
}

// Lets every other ready task run once; a pending cancel arrives here.
[[nodiscard]] inline internal::SleepNode yield_now() {
  return internal::SleepNode(Duration::zero());
}

template <class T>
Awaitable<T> wait_for(Task<T> task, Duration timeout) {
  bool timed_out;
  {
    internal::DeadlineNode node(task.shared_core(), timeout);
    co_await node;
    timed_out = node.timed_out();
  }
  if (timed_out && task.cancelled()) throw TimeoutError();
  co_return task.result();
}

template <class T>
Awaitable<T> wait_for(Awaitable<T> body, Duration timeout) {
  co_return co_await wait_for(spawn(std::move(body), "wait_for"), timeout);
}

}  // namespace aio
