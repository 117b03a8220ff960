// Blocking work off the loop: aio::to_thread and the worker pool behind it.
//
//   auto read = [path] { return read_whole_file(path); };
//   std::string text = co_await aio::to_thread(read);      // runs a copy of `read`
//   co_await aio::to_thread([&counter] { ++counter; });     // nothing to destroy: fine inline
//
// g++ 12 destroys a lambda that captures by value twice when it is written inside a co_await
// expression (its captures are freed twice). So to_thread takes a callable whose destruction does
// something only as a named value, which it copies; such a callable written in place, or moved
// in, fails to compile. Callables with nothing to destroy (no captures, captures by reference)
// are taken in any form.
//
// The call runs on a worker thread; its result (or exception) comes back through the loop. A
// cancelled await returns aio::Cancelled at once while the worker runs the call to its end and
// the result is dropped. A callable that takes a std::stop_token sees stop requested when its
// awaiter is cancelled, and may end early.
//
// The pool grows on demand to kMaxWorkers threads (dozens of long blocking calls at once) and is
// joined by the loop's shutdown; no thread is ever detached.
#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/aio/internal/core.hpp"

namespace aio {

class WorkerPool {
 public:
  static constexpr std::size_t kMaxWorkers = 64;

  explicit WorkerPool(std::size_t max_workers = kMaxWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker thread. Any thread. After stop() jobs are refused (returns false).
  bool submit(internal::UniqueFunction job);
  // Runs the queued jobs, then joins every worker.
  void stop();

  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<internal::UniqueFunction> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_workers_;
  bool stopping_ = false;
};

namespace internal {

class ThreadNode;

template <class R>
struct ThreadCall {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Stored> value;
  std::exception_ptr error;
  std::stop_source stop;
  ThreadNode* node = nullptr;  // the awaiter while it waits; loop thread only
};

// The part of a to_thread awaiter that the worker's posted completion reaches.
class ThreadNode : public WaitNode {
 public:
  void finished() { wake(); }
};

WorkerPool& current_workers();

template <class F, class R>
class ToThread final : public ThreadNode {
 public:
  explicit ToThread(F fn) : fn_(std::move(fn)), call_(std::make_shared<ThreadCall<R>>()) {}
  ~ToThread() override {
    if (call_->node == this) call_->node = nullptr;
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!begin_suspend(h)) return false;
    call_->node = this;
    Loop& loop = current_loop();
    auto job = [fn = std::move(fn_), call = call_, &loop]() mutable {
      try {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
          if constexpr (std::is_void_v<R>) {
            fn(call->stop.get_token());
            call->value.emplace();
          } else {
            call->value.emplace(fn(call->stop.get_token()));
          }
        } else if constexpr (std::is_void_v<R>) {
          fn();
          call->value.emplace();
        } else {
          call->value.emplace(fn());
        }
      } catch (...) {
        call->error = std::current_exception();
      }
      post(loop, [call] {
        if (call->node) std::exchange(call->node, nullptr)->finished();
      });
    };
    if (!current_workers().submit(std::move(job))) {
      call_->node = nullptr;
      call_->error = std::make_exception_ptr(std::logic_error("worker pool is stopped"));
      abort_suspend();
      return false;
    }
    return true;
  }
  R await_resume() {
    check_cancelled();
    if (call_->error) std::rethrow_exception(call_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*call_->value);
  }

 private:
  bool on_cancel() override {
    call_->node = nullptr;
    call_->stop.request_stop();
    wake_cancelled();
    return true;
  }
  F fn_;
  std::shared_ptr<ThreadCall<R>> call_;
};

template <class F>
using ThreadResult =
    std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                       std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>;

// A callable that may be handed to to_thread in this form: named (an lvalue), or a value whose
// destruction does nothing (see the top of this file).
template <class F>
concept NamedOrTriviallyDestroyed =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

}  // namespace internal

// Runs `fn` (optionally taking a std::stop_token) on a worker thread and awaits its result.
template <class F>
requires internal::NamedOrTriviallyDestroyed<F>
[[nodiscard]] auto to_thread(F&& fn) {
  using Fn = std::decay_t<F>;
  using R = typename internal::ThreadResult<Fn>::type;
  return internal::ToThread<Fn, R>(Fn(std::forward<F>(fn)));
}

}  // namespace aio
