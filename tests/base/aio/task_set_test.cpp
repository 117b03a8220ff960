// A task set keeps running tasks only, and cancels what is left on request.
#include "base/aio/task_set.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace {

using namespace std::chrono_literals;

aio::Awaitable<void> sleep_for(std::chrono::milliseconds d) {
  co_await aio::sleep(d);
}

aio::Awaitable<void> fail_soon() {
  // Keeps the task unfinished until the test has added it to the set; the failure comes on a later
  // turn of the loop.
  co_await aio::yield_now();
  throw std::runtime_error("boom");
}

TEST(TaskSet, TasksLeaveWhenTheyEndHoweverTheyEnd) {
  aio::run([]() -> aio::Awaitable<void> {
    aio::TaskSet set;
    aio::Task<> quick = aio::spawn(sleep_for(1ms), "quick");
    aio::Task<> failing = aio::spawn(fail_soon(), "failing");
    aio::Task<> slow = aio::spawn(sleep_for(1h), "slow");
    set.add(quick);
    set.add(failing);
    set.add(slow);
    set.add(slow);  // kept once
    EXPECT_EQ(set.size(), 3u);
    // Waits just for the two tasks that end by themselves, one normally and one by an exception;
    // the one-hour sleeper would use up the timeout.
    std::vector<aio::AnyTask> first_two{quick, failing};
    co_await aio::wait_all(first_two, 1s);
    co_await aio::yield_now();  // done-callbacks run from the loop
    EXPECT_EQ(set.tasks(), std::vector<aio::AnyTask>{slow});

    set.cancel_all();
    // The hour-long sleep can end within this second only through the cancellation.
    co_await aio::wait_all(set.tasks(), 1s);
    co_await aio::yield_now();
    EXPECT_TRUE(slow.cancelled());
    EXPECT_TRUE(set.empty());

    set.add(quick);  // already ended: not kept
    EXPECT_TRUE(set.empty());
  }());
}

TEST(TaskSet, CopiesShareOneSetAndADroppedSetIsNotTouched) {
  aio::run([]() -> aio::Awaitable<void> {
    aio::Task<> task = aio::spawn(sleep_for(1ms), "quick");
    {
      // This set is destroyed while its task still runs, so the task's end, awaited further down,
      // comes when the set no longer exists.
      aio::TaskSet gone;
      gone.add(task);
    }
    aio::TaskSet set;
    aio::TaskSet copy = set;
    // Added through the copy but counted and cancelled through the original. The first task is in
    // neither, so it ends normally.
    copy.add(aio::spawn(sleep_for(1h), "slow"));
    EXPECT_EQ(set.size(), 1u);
    set.cancel_all();
    co_await task;
    co_await aio::wait_all(copy.tasks(), 1s);
    co_await aio::yield_now();
    EXPECT_TRUE(set.empty());
  }());
}

}  // namespace
