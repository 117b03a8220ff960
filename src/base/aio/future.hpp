// aio::Future<T>: a one-shot result that any number of tasks await and any thread completes.
//
//   aio::Future<std::string> line;                 // bound to the current loop
//   worker_thread: line.set_result("hello");       // posted to the loop
//   std::string s = co_await line;                 // every waiter gets a copy
//
// The first completion wins (set_result, set_exception or cancel); later ones are ignored.
// Completion from the loop thread takes effect at once, from another thread when the loop runs
// the posted completion. A waiter that is cancelled leaves (also when it is cancelled after the
// completion, before it resumes); the future itself stays as it is.
// done(), result() and awaiting are loop-thread only.
#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/aio/cancel.hpp"
#include "base/aio/internal/core.hpp"

namespace aio {

template <class T = void>
class Future {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct Waiter;
  struct State {
    explicit State(Loop& l) : loop(l) {}
    Loop& loop;
    bool done = false;
    bool cancelled = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    internal::IntrusiveList<Waiter> waiters;
  };

  struct Waiter final : public internal::WaitNode {
    explicit Waiter(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Waiter() override { state->waiters.remove(this); }
    bool await_ready() const noexcept { return state->done; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (!begin_suspend(h)) return false;
      state->waiters.push_back(this);
      return true;
    }
    T await_resume() {
      check_cancelled();
      return Future::result_of(*state);
    }
    bool on_cancel() override {
      state->waiters.remove(this);
      wake_cancelled();
      return true;
    }
    void notify() { wake(); }
    std::shared_ptr<State> state;
  };

 public:
  // A future bound to the loop of the calling thread.
  Future() : state_(std::make_shared<State>(internal::current_loop())) {}
  explicit Future(Loop& loop) : state_(std::make_shared<State>(loop)) {}

  template <class U = T>
  requires(!std::is_void_v<U>) void set_result(U value) const {
    complete([v = Stored(std::move(value))](State& s) mutable { s.value.emplace(std::move(v)); });
  }
  template <class U = T>
  requires std::is_void_v<U>
  void set_result() const {
    complete([](State& s) { s.value.emplace(); });
  }
  void set_exception(std::exception_ptr error) const {
    complete([error](State& s) { s.error = error; });
  }
  // Completes the future as cancelled: waiters get aio::Cancelled.
  void cancel() const {
    complete([](State& s) { s.cancelled = true; });
  }

  bool done() const noexcept { return state_->done; }
  bool cancelled() const noexcept { return state_->cancelled; }
  // The result; throws std::logic_error while pending, aio::Cancelled when cancelled.
  T result() const { return result_of(*state_); }

  [[nodiscard]] Waiter operator co_await() const { return Waiter(state_); }

 private:
  static T result_of(State& s) {
    if (!s.done) throw std::logic_error("future result is not ready");
    if (s.cancelled) throw Cancelled{};
    if (s.error) std::rethrow_exception(s.error);
    if constexpr (!std::is_void_v<T>) return *s.value;
  }

  template <class F>
  void complete(F&& fill) const {
    auto apply = [st = state_, fill = std::forward<F>(fill)]() mutable {
      if (st->done) return;
      fill(*st);
      st->done = true;
      while (Waiter* w = st->waiters.pop_front())
        w->notify();
    };
    if (internal::current_loop_is(state_->loop)) {
      apply();
    } else {
      internal::post(state_->loop, std::move(apply));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace aio
