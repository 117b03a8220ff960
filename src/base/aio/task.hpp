// aio::Task<T>: a coroutine running on the loop as a task of its own, with asyncio's meaning.
//
//   aio::Task<int> t = aio::spawn(compute(), "compute");
//   t.cancel();              // aio::Cancelled arrives at t's next suspension point
//   int v = co_await t;      // awaiting passes the awaiter's own cancellation on to t
//   co_await aio::shield(t); // ... unless shielded: then only the awaiter is cancelled
//
// A task keeps running when every handle is dropped; the loop's shutdown cancels what is left.
// Done-callbacks run from the loop after the task ends, one after the other (a callback may remove
// a later one). All of it is loop-thread only.
//
// Cancellation follows asyncio: a cancel passed on to an awaited task is taken over by it, so
// when that task catches it and returns a value (or fails), the awaiter gets that value (or
// error); a request made after the awaited task ended, before the awaiter resumed, arrives as
// aio::Cancelled; a request that no suspension point took makes the task end cancelled.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/cancel.hpp"
#include "base/aio/internal/core.hpp"

namespace aio {

// An untyped handle of a task.
class AnyTask {
 public:
  AnyTask() = default;
  explicit AnyTask(std::shared_ptr<internal::TaskCore> core) : core_(std::move(core)) {}

  bool valid() const noexcept { return static_cast<bool>(core_); }
  explicit operator bool() const noexcept { return valid(); }
  const std::string& name() const { return core_->name(); }

  // Requests cancellation; false when the task has already ended.
  bool cancel() const { return core_->cancel(); }
  bool done() const noexcept { return core_->done(); }
  // Whether the task ended by cancellation.
  bool cancelled() const noexcept { return core_->cancelled(); }
  // The error the task ended with; null while running, on success and on cancellation.
  std::exception_ptr error() const noexcept { return core_->error(); }

  using CallbackId = internal::TaskCore::CallbackId;
  // `cb` runs from the loop once the task has ended (posted at once when it already has).
  CallbackId add_done_callback(std::function<void(const AnyTask&)> cb) const;
  void remove_done_callback(CallbackId id) const noexcept { core_->remove_done_callback(id); }

  internal::TaskCore* core() const noexcept { return core_.get(); }
  const std::shared_ptr<internal::TaskCore>& shared_core() const noexcept { return core_; }

  friend bool operator==(const AnyTask& a, const AnyTask& b) noexcept { return a.core_ == b.core_; }

 protected:
  std::shared_ptr<internal::TaskCore> core_;
};

namespace internal {

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};

template <>
class TaskState<void> : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

// The frame that drives a task's coroutine and records its outcome. Destroys itself at the end.
struct RootCoro {
  struct promise_type {
    RootCoro get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
RootCoro drive(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    // A cancel request that no suspension point took is not lost: the task ends cancelled.
    if (state->cancel_requested()) {
      state->finish_cancelled();
    } else {
      state->finish_value();
    }
  } else if (is_cancelled(error)) {
    state->finish_cancelled();
  } else {
    state->finish_error(error);
  }
}

// Waits for a task to end. With `propagate`, a cancel of the waiter is passed on to the task and
// the waiter still waits for it to end; without, the waiter leaves at once.
class TaskWaitNode final : public WaitNode {
 public:
  TaskWaitNode(std::shared_ptr<TaskCore> target, bool propagate)
      : target_(std::move(target)), propagate_(propagate) {}
  ~TaskWaitNode() override { detach(); }

  bool await_ready() const noexcept { return target_->done(); }
  bool await_suspend(std::coroutine_handle<> h);
  void await_resume();
  bool on_cancel() override;

 private:
  void detach() noexcept;
  std::shared_ptr<TaskCore> target_;
  bool propagate_;
  std::optional<TaskCore::CallbackId> callback_;
};

template <class T>
T take_result(TaskState<T>& state) {
  if (!state.done()) throw std::logic_error("task result is not ready");
  if (state.cancelled()) throw Cancelled{};
  if (state.error()) std::rethrow_exception(state.error());
  if constexpr (!std::is_void_v<T>) return *state.value;
}

}  // namespace internal

template <class T = void>
class Task : public AnyTask {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<internal::TaskState<T>> state) : AnyTask(state) {}

  // The result; rethrows the task's error, throws aio::Cancelled for a cancelled task and
  // std::logic_error while it runs. A value result is copied.
  T result() const { return internal::take_result(state()); }

  // Awaiting passes the awaiter's cancellation on to the task and waits for it to end.
  auto operator co_await() const {
    struct Awaiter {
      internal::TaskWaitNode node;
      std::shared_ptr<internal::TaskState<T>> state;
      bool await_ready() const noexcept { return node.await_ready(); }
      bool await_suspend(std::coroutine_handle<> h) { return node.await_suspend(h); }
      T await_resume() {
        node.await_resume();
        return internal::take_result(*state);
      }
    };
    auto st = std::static_pointer_cast<internal::TaskState<T>>(core_);
    return Awaiter{internal::TaskWaitNode(core_, /*propagate=*/true), st};
  }

  internal::TaskState<T>& state() const { return static_cast<internal::TaskState<T>&>(*core_); }
};

// Starts `body` as a new task on the current loop. The task's first step runs from the loop, not
// inside this call; a task cancelled before its first step never runs its body.
template <class T>
Task<T> spawn(Awaitable<T> body, std::string name = {}) {
  auto state = std::make_shared<internal::TaskState<T>>(internal::current_loop(), std::move(name));
  internal::RootCoro root = internal::drive<T>(state, std::move(body));
  state->start(root.handle);
  return Task<T>(std::move(state));
}

// Waits for `task` without passing a cancel on: a cancelled awaiter gets aio::Cancelled at once
// while the task runs on.
template <class T>
Awaitable<T> shield(Task<T> task) {
  {
    internal::TaskWaitNode node(task.shared_core(), /*propagate=*/false);
    co_await node;
  }
  co_return task.result();
}

// The task running now; an invalid handle outside a task.
AnyTask current_task();

struct WaitResult {
  std::vector<AnyTask> done;
  std::vector<AnyTask> pending;
};

// Waits until every task has ended or `timeout` has passed (none: no limit). Cancels nothing, and
// cancelling the waiter only stops the wait.
Awaitable<WaitResult> wait_all(std::vector<AnyTask> tasks,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace aio
