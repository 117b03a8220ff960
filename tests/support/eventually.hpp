// Waiting in tests for something to happen: `eventually` checks a condition until it holds or a
// deadline passes, so that no test rests on how fast a process starts or how busy the machine is.
// The default deadline is generous (a sanitizer build on a loaded machine); a condition that holds
// ends the wait at once. The answer converts to bool and, when the wait failed, says how long it
// waited; add what the test knows with <<.
//
//   ASSERT_TRUE(test_support::eventually([&] { return fs::exists(done); })) << tmux.screen();
//   EXPECT_TRUE(test_support::eventually(server_is_up, {.patience = 240s, .every = 200ms}));
//
// Inside a coroutine, co_eventually waits on the loop instead (the loop keeps running other tasks
// meanwhile). g++ 12 mishandles a temporary that needs destroying inside a co_await expression
// (it destroyed a lambda's shared_ptr capture twice): name a designated Wait, and a condition
// that owns anything, first; a lambda capturing only references or plain values may stay inline.
//
//   CO_ASSERT_TRUE(co_await test_support::co_eventually([&] { return !started().empty(); }));
//   const test_support::Wait brief{.patience = 2s};
//   auto closed = [peer] { return peer->closed(); };  // owns a shared_ptr: named
//   EXPECT_TRUE(co_await test_support::co_eventually(closed, brief));
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/aio/awaitable.hpp"
#include "base/aio/time.hpp"

namespace test_support {

// How long to wait at most, and how often to check meanwhile.
struct Wait {
  std::chrono::milliseconds patience = std::chrono::seconds(60);
  std::chrono::milliseconds every = std::chrono::milliseconds(20);
};

namespace eventually_detail {

inline ::testing::AssertionResult gave_up(const Wait& wait, int checks) {
  return ::testing::AssertionFailure()
         << "the condition did not hold within " << wait.patience.count() << " ms (" << checks
         << " checks, every " << wait.every.count() << " ms)";
}

}  // namespace eventually_detail

// Checks `holds()` until it is true (success) or `wait.patience` has passed (failure), sleeping
// `wait.every` between checks. The condition is checked at least once.
template <class Condition>
::testing::AssertionResult eventually(Condition&& holds, Wait wait = {}) {
  const auto deadline = std::chrono::steady_clock::now() + wait.patience;
  for (int checks = 1;; ++checks) {
    if (static_cast<bool>(holds())) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return eventually_detail::gave_up(wait, checks);
    }
    std::this_thread::sleep_for(wait.every);
  }
}

// eventually() for a coroutine on the aio loop: sleeps with aio::sleep, so the loop's other tasks
// run between checks. `holds` is taken by value (its captures must outlive the wait).
template <class Condition>
aio::Awaitable<::testing::AssertionResult> co_eventually(Condition holds, Wait wait = {}) {
  const auto deadline = std::chrono::steady_clock::now() + wait.patience;
  for (int checks = 1;; ++checks) {
    if (static_cast<bool>(holds())) co_return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return eventually_detail::gave_up(wait, checks);
    }
    co_await aio::sleep(wait.every);
  }
}

}  // namespace test_support
