// Awaiting Asio's own asynchronous operations (sockets, pipes, signals, timers) from aio tasks.
//
//   auto [ec, n] = co_await socket.async_read_some(buffer, aio::use_aio);
//
// The completion token `aio::use_aio` turns any Asio initiating function into an awaitable that
// yields the handler's arguments as a tuple (errors are values, as with asio::as_tuple). When the
// awaiting task is cancelled, the operation receives a terminal cancellation and the task gets
// aio::Cancelled once the operation has completed, so buffers it uses stay valid until then.
// The I/O object must run on the current loop's io_context (aio::current_loop().context()).
//
// This header includes Asio; keep it out of headers that do not need it.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "base/aio/cancel.hpp"
#include "base/aio/internal/core.hpp"
#include "base/aio/loop.hpp"

namespace aio {

struct UseAio {};
inline constexpr UseAio use_aio{};

namespace internal {

class AsioNode : public WaitNode {
 public:
  void finished() { wake(); }
};

template <class... Args>
struct AsioOpState {
  std::optional<std::tuple<Args...>> result;
  boost::asio::cancellation_signal signal;
  AsioNode* node = nullptr;
};

template <class... Args>
struct AsioHandler {
  std::shared_ptr<AsioOpState<Args...>> state;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }

  void operator()(Args... args) {
    state->result.emplace(std::move(args)...);
    if (state->node) std::exchange(state->node, nullptr)->finished();
  }
};

template <class Init, class... Args>
class AsioOp final : public AsioNode {
 public:
  explicit AsioOp(Init init)
      : init_(std::move(init)), state_(std::make_shared<AsioOpState<Args...>>()) {}
  ~AsioOp() override {
    if (state_->node == this) state_->node = nullptr;
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!begin_suspend(h)) return false;
    state_->node = this;
    std::move(init_)(AsioHandler<Args...>{state_});
    return true;
  }
  std::tuple<Args...> await_resume() {
    check_cancelled();
    return std::move(*state_->result);
  }
  bool on_cancel() override {
    // Keep waiting: the operation completes (with operation_aborted) and wakes us; the request
    // stays pending until then.
    state_->signal.emit(boost::asio::cancellation_type::terminal);
    return false;
  }

 private:
  Init init_;
  std::shared_ptr<AsioOpState<Args...>> state_;
};

}  // namespace internal
}  // namespace aio

template <class R, class... Args>
struct boost::asio::async_result<aio::UseAio, R(Args...)> {
  template <class Initiation, class... InitArgs>
  static auto initiate(Initiation&& initiation, aio::UseAio, InitArgs&&... args) {
    auto init = [initiation = std::forward<Initiation>(initiation),
                 ... args = std::forward<InitArgs>(args)](auto handler) mutable {
      std::move(initiation)(std::move(handler), std::move(args)...);
    };
    return aio::internal::AsioOp<decltype(init), std::decay_t<Args>...>(std::move(init));
  }
};
