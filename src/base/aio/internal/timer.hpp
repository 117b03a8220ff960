// A one-shot timer on the loop, for the runtime's own waits (sleep, wait_for, wait_all). Keeps
// Asio out of the headers. Loop-thread only; destroying or cancelling it means `fire` never runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace aio {
class Loop;
namespace internal {

class Timer {
 public:
  explicit Timer(Loop& loop);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer; re-arming replaces the previous callback.
  void start(std::chrono::nanoseconds after, std::function<void()> fire);
  void cancel() noexcept;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace internal
}  // namespace aio
