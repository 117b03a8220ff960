// aio::Awaitable<T>: the return type of every coroutine in the program.
//
// An Awaitable is lazy: its body starts when it is awaited (running inside the awaiting task,
// sharing that task's cancellation) or when it is handed to aio::spawn (becoming a task of its
// own). It is move-only and owns its coroutine frame; destroying an Awaitable that never ran, or
// whose task is being torn down, destroys the frame and everything it awaits.
//
//   aio::Awaitable<int> answer() { co_await aio::sleep(10ms); co_return 42; }
//   int v = co_await answer();
//
// Awaiting runs the body at once, as a plain call. A body that ends without suspending returns
// there, so a loop of awaits that complete at once never nests frames (nothing depends on the
// compiler turning symmetric transfer into a tail call, which it does not do in every build).
// A body that suspends resumes its awaiter when it ends.
//
// g++ 12 caveat: a braced initializer list of class type inside a co_await expression fails to
// compile ("array used as initializer"); build the container in a statement of its own first.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>
#include <variant>

namespace aio {

template <class T>
class Awaitable;

namespace internal {

template <class T>
struct PromiseBase {
  std::coroutine_handle<> continuation;
  // True while the awaiter's await_suspend runs the body's first step.
  bool starting = false;
  // Set when the body ended during that first step.
  bool ended_while_starting = false;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.starting) {  // back to the awaiter's await_suspend, which goes on without suspending
        p.ended_while_starting = true;
        return std::noop_coroutine();
      }
      return p.continuation ? p.continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <class T>
struct Promise : PromiseBase<T> {
  std::variant<std::monostate, T, std::exception_ptr> result;

  Awaitable<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    result.template emplace<1>(std::forward<U>(value));
  }
  void unhandled_exception() noexcept { result.template emplace<2>(std::current_exception()); }
  T take() {
    if (result.index() == 2) std::rethrow_exception(std::get<2>(result));
    return std::move(std::get<1>(result));
  }
};

template <>
struct Promise<void> : PromiseBase<void> {
  std::exception_ptr error;

  Awaitable<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace internal

template <class T = void>
class [[nodiscard]] Awaitable {
 public:
  using promise_type = internal::Promise<T>;
  using value_type = T;

  Awaitable() = default;
  explicit Awaitable(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  Awaitable(Awaitable&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Awaitable& operator=(Awaitable&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Awaitable(const Awaitable&) = delete;
  Awaitable& operator=(const Awaitable&) = delete;
  ~Awaitable() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    promise_type& p = handle_.promise();
    p.continuation = caller;
    p.starting = true;
    handle_.resume();  // no other code runs meanwhile: every wake-up is posted to the loop
    p.starting = false;
    return !p.ended_while_starting;
  }
  T await_resume() { return handle_.promise().take(); }

 private:
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  std::coroutine_handle<promise_type> handle_;
};

namespace internal {

template <class T>
Awaitable<T> Promise<T>::get_return_object() noexcept {
  return Awaitable<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Awaitable<void> Promise<void>::get_return_object() noexcept {
  return Awaitable<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace internal
}  // namespace aio
