// Cancellation reaches a task wherever it is blocked, and leaves the primitive usable.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace {

using namespace std::chrono_literals;

struct BlockCase {
  std::string name;
  // Builds a coroutine that blocks forever in one primitive.
  std::function<aio::Awaitable<void>()> block;
  // Checks, after the cancel, that the primitive is left as it was.
  std::function<void()> check_after = [] {};
};

class CancelReachesBlockedTask : public ::testing::TestWithParam<int> {};

// Primitives live for the whole test program; each case blocks on its own.
aio::Event& event() {
  static auto* e = new aio::Event;
  return *e;
}
aio::Lock& lock() {
  static auto* l = new aio::Lock;
  return *l;
}
aio::Semaphore& semaphore() {
  static auto* s = new aio::Semaphore(0);
  return *s;
}
aio::Queue<int>& empty_queue() {
  static auto* q = new aio::Queue<int>;
  return *q;
}
aio::Queue<int>& full_queue() {
  static auto* q = new aio::Queue<int>(1);
  return *q;
}
aio::KeyedLock<std::string>& keyed() {
  static auto* k = new aio::KeyedLock<std::string>;
  return *k;
}

aio::Awaitable<void> sleep_long() {
  co_await aio::sleep(1h);
}

aio::Awaitable<void> take_lock() {
  auto g = co_await lock().acquire();
}

aio::Awaitable<void> block_on_lock() {
  auto held = co_await lock().acquire();
  co_await aio::spawn(take_lock());  // blocks: this task holds the lock
}

aio::Awaitable<void> take_key() {
  auto g = co_await keyed().acquire(std::string("k"));
}

aio::Awaitable<void> block_on_key() {
  auto held = co_await keyed().acquire(std::string("k"));
  co_await aio::spawn(take_key());
}

aio::Awaitable<void> block_on_semaphore() {
  auto g = co_await semaphore().acquire();
}

aio::Awaitable<void> block_on_get() {
  (void)co_await empty_queue().get();
}

aio::Awaitable<void> block_on_put() {
  full_queue().put_nowait(1);
  co_await full_queue().put(2);
}

aio::Awaitable<void> block_on_event() {
  co_await event().wait();
}

aio::Awaitable<void> block_on_future() {
  (void)co_await aio::Future<int>();
}

aio::Awaitable<void> block_on_task() {
  co_await aio::spawn(sleep_long());
}

aio::Awaitable<void> block_on_wait_all() {
  std::vector<aio::AnyTask> tasks{aio::spawn(sleep_long())};
  (void)co_await aio::wait_all(std::move(tasks));
}

aio::Awaitable<void> block_on_wait_for() {
  co_await aio::wait_for(sleep_long(), 1h);
}

aio::Awaitable<void> block_on_thread() {
  co_await aio::to_thread([](std::stop_token st) {
    while (!st.stop_requested())
      std::this_thread::sleep_for(1ms);
  });
}

std::vector<BlockCase> cases() {
  return {
      {"event", block_on_event, [] { EXPECT_FALSE(event().is_set()); }},
      {"lock", block_on_lock, [] { EXPECT_FALSE(lock().locked()); }},
      {"semaphore", block_on_semaphore,
       [] {
         EXPECT_EQ(semaphore().waiting(), 0u);
         EXPECT_EQ(semaphore().available(), 0u);
       }},
      {"queue get", block_on_get,
       [] {
         empty_queue().put_nowait(5);  // goes into the queue, not to a departed getter
         EXPECT_EQ(empty_queue().size(), 1u);
         EXPECT_EQ(empty_queue().get_nowait(), 5);
       }},
      {"queue put", block_on_put,
       [] {
         EXPECT_EQ(full_queue().size(), 1u);
         EXPECT_EQ(full_queue().get_nowait(), 1);
         EXPECT_TRUE(full_queue().empty());  // the cancelled put never lands
       }},
      {"future", block_on_future},
      {"sleep", sleep_long},
      {"keyed lock", block_on_key, [] { EXPECT_EQ(keyed().size(), 0u); }},
      {"awaited task", block_on_task},
      {"wait_all", block_on_wait_all},
      {"wait_for", block_on_wait_for},
      {"to_thread", block_on_thread},
  };
}

TEST_P(CancelReachesBlockedTask, AndLeavesThePrimitiveUsable) {
  BlockCase c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  aio::run([&]() -> aio::Awaitable<void> {
    aio::Task<void> task = aio::spawn(c.block());
    for (int i = 0; i < 5; ++i)
      co_await aio::yield_now();
    EXPECT_FALSE(task.done());
    EXPECT_TRUE(task.cancel());
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(co_await task, aio::Cancelled);
    EXPECT_TRUE(task.cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    c.check_after();
  }());
}

INSTANTIATE_TEST_SUITE_P(EachPrimitive, CancelReachesBlockedTask,
                         ::testing::Range(0, static_cast<int>(cases().size())),
                         [](const auto& info) {
                           std::string n = cases()[info.param].name;
                           for (char& ch : n)
                             if (ch == ' ' || ch == '_') ch = 'X';
                           return n;
                         });

TEST(Cancel, TaskCancelledBeforeItsFirstStepNeverRuns) {
  aio::run([]() -> aio::Awaitable<void> {
    bool ran = false;
    auto body = [](bool& ran) -> aio::Awaitable<void> {
      ran = true;
      co_return;
    };
    auto t = aio::spawn(body(ran));
    t.cancel();
    EXPECT_THROW(co_await t, aio::Cancelled);
    EXPECT_FALSE(ran);
  }());
}

TEST(Cancel, RunningTaskSeesCancelAtItsNextSuspension) {
  aio::run([]() -> aio::Awaitable<void> {
    int steps = 0;
    auto body = [](int& steps) -> aio::Awaitable<void> {
      ++steps;
      aio::current_task().cancel();  // nothing happens until the task suspends
      ++steps;
      co_await aio::yield_now();
      ++steps;
    };
    auto t = aio::spawn(body(steps));
    EXPECT_THROW(co_await t, aio::Cancelled);
    EXPECT_EQ(steps, 2);
  }());
}

TEST(Cancel, AwaitingATaskPassesTheCancelOn) {
  aio::run([]() -> aio::Awaitable<void> {
    auto inner = aio::spawn([]() -> aio::Awaitable<void> { co_await aio::sleep(1h); }());
    auto outer = aio::spawn([](aio::Task<void> t) -> aio::Awaitable<void> { co_await t; }(inner));
    co_await aio::yield_now();
    outer.cancel();
    EXPECT_THROW(co_await outer, aio::Cancelled);
    EXPECT_TRUE(inner.cancelled());
  }());
}

TEST(Cancel, ShieldedWaitSurvivesTheWaitersCancel) {
  aio::run([]() -> aio::Awaitable<void> {
    aio::Event go;
    auto inner = aio::spawn([](aio::Event& go) -> aio::Awaitable<int> {
      co_await go.wait();
      co_return 42;
    }(go));
    auto outer = aio::spawn(
        [](aio::Task<int> t) -> aio::Awaitable<int> { co_return co_await aio::shield(t); }(inner));
    co_await aio::yield_now();
    outer.cancel();
    EXPECT_THROW(co_await outer, aio::Cancelled);
    EXPECT_FALSE(inner.done());
    go.set();
    EXPECT_EQ(co_await inner, 42);
  }());
}

TEST(Cancel, CatchAllHelperLetsOnlyCancellationThrough) {
  auto swallow = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      aio::rethrow_if_cancelled();
      return true;
    }
  };
  EXPECT_TRUE(swallow(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_TRUE(swallow(std::make_exception_ptr(aio::TimeoutError())));
  EXPECT_THROW(swallow(std::make_exception_ptr(aio::Cancelled{})), aio::Cancelled);
  // Cancellation is not a std::exception, so handlers of errors never see it.
  EXPECT_FALSE((std::is_base_of_v<std::exception, aio::Cancelled>));
  EXPECT_TRUE(aio::is_cancelled(std::make_exception_ptr(aio::Cancelled{})));
  EXPECT_FALSE(aio::is_cancelled(nullptr));
}

TEST(Cancel, CancelledToThreadReturnsAtOnceAndDropsTheResult) {
  std::atomic<bool> release{false};
  std::atomic<bool> worker_finished{false};
  aio::run([&]() -> aio::Awaitable<void> {
    auto t =
        aio::spawn([](std::atomic<bool>& release, std::atomic<bool>& done) -> aio::Awaitable<int> {
          co_return co_await aio::to_thread([&] {
            while (!release)
              std::this_thread::sleep_for(1ms);  // ignores stop requests
            done = true;
            return 7;
          });
        }(release, worker_finished));
    co_await aio::sleep(5ms);
    t.cancel();
    EXPECT_THROW(co_await t, aio::Cancelled);
    EXPECT_FALSE(worker_finished);  // the await ended while the worker still runs
    release = true;
    while (!worker_finished)
      co_await aio::sleep(1ms);
    co_await aio::sleep(5ms);  // its posted result arrives and is dropped
    EXPECT_TRUE(t.cancelled());
  }());
}

aio::Awaitable<void> wait_on(aio::Event& go) {
  co_await go.wait();
}

aio::Awaitable<void> wait_shielded(aio::Task<void> t) {
  co_await aio::shield(t);
}

aio::Awaitable<void> wait_all_of(aio::Task<void> t) {
  std::vector<aio::AnyTask> tasks{t};
  (void)co_await aio::wait_all(std::move(tasks));
}

using WaitFor = std::function<aio::Awaitable<void>(aio::Task<void>)>;

// Waits for `t` in the given way, then for `next`; returns how the first wait ended.
aio::Awaitable<std::string> wait_then_more(WaitFor wait, aio::Task<void> t, aio::Event& next) {
  std::string outcome = "returned";
  try {
    co_await wait(t);
  } catch (const aio::Cancelled&) {
    outcome = "cancelled";
  }
  co_await next.wait();
  co_return outcome;
}

TEST(Cancel, AWaiterCancelledFromAnEarlierDoneCallbackOfItsTaskResumesOnce) {
  std::vector<std::pair<std::string, WaitFor>> ways = {{"shield", wait_shielded},
                                                       {"wait_all", wait_all_of}};
  for (const auto& [name, wait] : ways) {
    SCOPED_TRACE(name);
    aio::run([](WaitFor wait) -> aio::Awaitable<void> {
      aio::Event go, next;
      auto target = aio::spawn(wait_on(go));
      aio::Task<std::string> waiter;
      // Runs in the same batch as the waiter's own callback, just before it.
      target.add_done_callback([&waiter](const aio::AnyTask&) { waiter.cancel(); });
      waiter = aio::spawn(wait_then_more(wait, target, next));
      for (int i = 0; i < 5; ++i)
        co_await aio::yield_now();
      go.set();
      for (int i = 0; i < 5; ++i)
        co_await aio::yield_now();  // a second wake would resume a frame that is gone by now
      EXPECT_FALSE(waiter.done());
      next.set();
      EXPECT_EQ(co_await waiter, "cancelled");
    }(wait));
  }
}

TEST(Cancel, ClassifyingAStoredFailure) {
  std::exception_ptr timeout = std::make_exception_ptr(aio::TimeoutError("slow"));
  std::exception_ptr cancelled = std::make_exception_ptr(aio::Cancelled{});
  const auto* as_runtime = aio::as<std::runtime_error>(timeout);
  ASSERT_NE(as_runtime, nullptr);  // a base class matches
  EXPECT_STREQ(as_runtime->what(), "slow");
  EXPECT_EQ(aio::as<std::runtime_error>(timeout), as_runtime);  // the stored object itself
  EXPECT_TRUE(aio::holds<aio::TimeoutError>(timeout));
  EXPECT_FALSE(aio::holds<std::logic_error>(timeout));
  EXPECT_FALSE(aio::holds<std::exception>(cancelled));
  EXPECT_TRUE(aio::holds<aio::Cancelled>(cancelled));
  EXPECT_EQ(aio::as<std::exception>(nullptr), nullptr);
}

}  // namespace
