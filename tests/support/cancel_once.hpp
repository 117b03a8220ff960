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

#include "tests/support/eventually.hpp"

namespace vilmep::testing {

// Starts `body` as a task, cancels it once `started()` holds and answers whether it then ended
// with aio::Cancelled.
template <class T>
aio::Awaitable<bool> cancel_once(aio::Awaitable<T> body, std::function<bool()> started) {
  aio::Task<T> task = aio::spawn(std::move(body), "cancelled by the test");
  const test_support::Wait wait{.patience = std::chrono::minutes(1),
                                .every = std::chrono::milliseconds(10)};
  co_await test_support::co_eventually(std::move(started), wait);
  task.cancel();
  try {
    co_await task;
  } catch (const aio::Cancelled&) {
    co_return true;
  }
  co_return false;
}

}  // namespace vilmep::testing
