// Cancels a running task at a chosen moment, for tests of what cancellation leaves behind.
//
//   EXPECT_TRUE(aio::run(cancel_once(lint_step(), [&] { return fs::exists(pid_file); })));
//
// The moment is polled on the loop every 10 ms, for a minute at the most (then the task is
// cancelled anyway); a slow machine only makes the wait longer.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/aio/aio.hpp"

namespace vilmep::testing {

// Starts `body` as a task, cancels it once `started()` holds and answers whether it then ended
// with aio::Cancelled.
template <class T>
aio::Awaitable<bool> cancel_once(aio::Awaitable<T> body, std::function<bool()> started) {
  aio::Task<T> task = aio::spawn(std::move(body), "cancelled by the test");
  for (int i = 0; i < 6000 && !started(); ++i)
    co_await aio::sleep(std::chrono::milliseconds(10));
  task.cancel();
  try {
    co_await task;
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

}  // namespace vilmep::testing
