// The runtime's primitives with asyncio's meaning: results, errors, ordering, time-outs,
// threads and shutdown.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace {

using namespace std::chrono_literals;

template <class F>
void run_test(F body) {
  aio::run(body(), 1000ms);
}

aio::Awaitable<void> runtime_sleep_long() {
  co_await aio::sleep(1h);
}

TEST(Task, ResultAndErrorReachTheAwaiter) {
  run_test([]() -> aio::Awaitable<void> {
    auto ok = aio::spawn([]() -> aio::Awaitable<std::string> { co_return "v"; }());
    auto bad = aio::spawn([]() -> aio::Awaitable<int> {
      throw std::runtime_error("boom");
      co_return 0;
    }());
    EXPECT_THROW(ok.result(), std::logic_error);  // not yet run
    EXPECT_EQ(co_await ok, "v");
    EXPECT_EQ(ok.result(), "v");
    try {
      (void)co_await bad;
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_TRUE(bad.done());
    EXPECT_FALSE(bad.cancelled());
    EXPECT_TRUE(bad.error());
    EXPECT_FALSE(bad.cancel());  // already ended
  });
}

TEST(Task, DoneCallbacksRunFromTheLoopAfterTheEnd) {
  run_test([]() -> aio::Awaitable<void> {
    std::vector<std::string> seen;
    aio::Event go;
    auto t = aio::spawn([](aio::Event& go) -> aio::Awaitable<void> { co_await go.wait(); }(go));
    t.add_done_callback(
        [&](const aio::AnyTask& task) { seen.push_back(task.done() ? "first" : "not done"); });
    auto removed = t.add_done_callback([&](const aio::AnyTask&) { seen.push_back("removed"); });
    t.remove_done_callback(removed);
    go.set();
    co_await t;
    co_await aio::yield_now();
    t.add_done_callback([&](const aio::AnyTask&) { seen.push_back("late"); });
    EXPECT_EQ(seen, std::vector<std::string>{"first"});  // not run inline
    co_await aio::yield_now();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "late"}));
  });
}

TEST(Task, ADoneCallbackCanRemoveALaterOneOfTheSameBatch) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Event go;
    auto t = aio::spawn([](aio::Event& go) -> aio::Awaitable<void> { co_await go.wait(); }(go));
    std::vector<std::string> seen;
    aio::AnyTask::CallbackId second = 0;
    t.add_done_callback([&](const aio::AnyTask& task) {
      seen.push_back("first");
      task.remove_done_callback(second);
    });
    second = t.add_done_callback([&](const aio::AnyTask&) { seen.push_back("second"); });
    t.add_done_callback([&](const aio::AnyTask&) { seen.push_back("third"); });
    go.set();
    co_await t;
    co_await aio::yield_now();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third"}));
  });
}

[[gnu::noinline]] std::uintptr_t stack_position() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

aio::Awaitable<std::uintptr_t> where_it_runs() {
  co_return stack_position();
}

aio::Awaitable<int> ready(int v) {
  co_return v;
}

TEST(Awaitable, LoopsOfAwaitsThatCompleteAtOnceDoNotNestFrames) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Queue<int> q;
    aio::Lock lock;
    aio::Event set;
    set.set();
    std::uintptr_t first = co_await where_it_runs();
    long sum = 0;
    for (int i = 0; i < 200000; ++i) {
      sum += co_await ready(1);
      co_await q.put(i);
      int got = co_await q.get();
      sum += got - i;
      auto held = co_await lock.acquire();
      co_await set.wait();
    }
    std::uintptr_t last = co_await where_it_runs();
    EXPECT_EQ(sum, 200000);
    EXPECT_EQ(last, first);
  });
}

TEST(WaitFor, ReturnsTheValueInTime) {
  run_test([]() -> aio::Awaitable<void> {
    int v = co_await aio::wait_for(
        []() -> aio::Awaitable<int> {
          co_await aio::sleep(1ms);
          co_return 3;
        }(),
        10s);
    EXPECT_EQ(v, 3);
  });
}

TEST(WaitFor, CancelsTheInnerWorkOnTimeOut) {
  run_test([]() -> aio::Awaitable<void> {
    bool inner_saw_cancel = false;
    auto inner = [](bool& saw) -> aio::Awaitable<void> {
      try {
        co_await aio::sleep(1h);
      } catch (const aio::Cancelled&) {
        saw = true;
        throw;
      }
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(co_await aio::wait_for(inner(inner_saw_cancel), 20ms), aio::TimeoutError);
    EXPECT_TRUE(inner_saw_cancel);  // cancelled and finished before wait_for returned
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
  });
}

TEST(WaitFor, ATaskThatFinishesDespiteTheCancelGivesItsValue) {
  run_test([]() -> aio::Awaitable<void> {
    auto stubborn = []() -> aio::Awaitable<int> {
      try {
        co_await aio::sleep(1h);
      } catch (const aio::Cancelled&) {
      }
      co_return 5;
    };
    EXPECT_EQ(co_await aio::wait_for(stubborn(), 5ms), 5);
  });
}

TEST(WaitAll, WaitsForEveryTaskOrTheTimeOutAndCancelsNothing) {
  run_test([]() -> aio::Awaitable<void> {
    auto quick = aio::spawn([]() -> aio::Awaitable<void> { co_await aio::sleep(1ms); }());
    auto slow = aio::spawn(runtime_sleep_long());
    std::vector<aio::AnyTask> tasks{quick, slow};
    // Long enough for `quick` to end on a loaded machine; `slow` sleeps far longer.
    aio::WaitResult r = co_await aio::wait_all(tasks, 5s);
    EXPECT_EQ(r.done, std::vector<aio::AnyTask>{quick});
    EXPECT_EQ(r.pending, std::vector<aio::AnyTask>{slow});
    EXPECT_FALSE(slow.done());
    slow.cancel();
    std::vector<aio::AnyTask> again{quick, slow};
    r = co_await aio::wait_all(again);
    EXPECT_EQ(r.done.size(), 2u);
    EXPECT_TRUE(r.pending.empty());
  });
}

TEST(Queue, BoundedPutWaitsForRoomAndOrderIsKept) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Queue<std::unique_ptr<int>> q(2);
    EXPECT_EQ(q.maxsize(), 2u);
    auto producer = aio::spawn([](aio::Queue<std::unique_ptr<int>>& q) -> aio::Awaitable<void> {
      for (int i = 0; i < 5; ++i)
        co_await q.put(std::make_unique<int>(i));
    }(q));
    co_await aio::yield_now();
    co_await aio::yield_now();
    EXPECT_EQ(q.size(), 2u);
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(producer.done());
    EXPECT_THROW(q.put_nowait(std::make_unique<int>(9)), aio::QueueFull);
    std::vector<int> got;
    for (int i = 0; i < 5; ++i)
      got.push_back(*co_await q.get());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    co_await producer;
    EXPECT_THROW(q.get_nowait(), aio::QueueEmpty);
  });
}

TEST(Queue, UnboundedQueueNeverBlocksPut) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Queue<int> q;
    for (int i = 0; i < 10000; ++i)
      co_await q.put(i);
    EXPECT_EQ(q.size(), 10000u);
    EXPECT_FALSE(q.full());
    EXPECT_EQ(q.get_nowait(), 0);
  });
}

TEST(Lock, WaitersAreServedInOrderOneAtATime) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Lock lock;
    std::vector<int> order;
    int inside = 0;
    auto worker = [](aio::Lock& lock, std::vector<int>& order, int& inside,
                     int id) -> aio::Awaitable<void> {
      auto held = co_await lock.acquire();
      EXPECT_EQ(++inside, 1);
      co_await aio::sleep(1ms);
      order.push_back(id);
      --inside;
    };
    std::vector<aio::AnyTask> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(aio::spawn(worker(lock, order, inside, i)));
    (void)co_await aio::wait_all(tasks);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(lock.try_acquire().has_value());
  });
}

TEST(Lock, IsNeverFreeForTwoHolders) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Lock lock;
    {
      auto held = co_await lock.acquire();
      lock.release();  // by hand, while the guard still thinks it holds the lock
    }
    EXPECT_FALSE(lock.locked());
    try {
      lock.release();
      ADD_FAILURE() << "a release without a holder was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Lock is not acquired.");
    }
    auto first = lock.try_acquire();
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(lock.try_acquire().has_value());
  });
}

TEST(Semaphore, LetsAtMostItsPermitsIn) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Semaphore sem(2);
    int inside = 0, most = 0;
    auto worker = [](aio::Semaphore& sem, int& inside, int& most) -> aio::Awaitable<void> {
      auto permit = co_await sem.acquire();
      most = std::max(most, ++inside);
      co_await aio::sleep(1ms);
      --inside;
    };
    std::vector<aio::AnyTask> tasks;
    for (int i = 0; i < 6; ++i)
      tasks.push_back(aio::spawn(worker(sem, inside, most)));
    (void)co_await aio::wait_all(tasks);
    EXPECT_EQ(most, 2);
    EXPECT_EQ(sem.available(), 2u);
  });
}

TEST(KeyedLock, SameKeyExcludesOtherKeysDoNot) {
  run_test([]() -> aio::Awaitable<void> {
    aio::KeyedLock<std::string> locks;
    auto a = co_await locks.acquire(std::string("a"));
    EXPECT_TRUE(locks.locked("a"));
    auto b = co_await locks.acquire(std::string("b"));  // does not wait
    auto second_a = aio::spawn([](aio::KeyedLock<std::string>& l) -> aio::Awaitable<void> {
      auto g = co_await l.acquire(std::string("a"));
    }(locks));
    co_await aio::yield_now();
    EXPECT_FALSE(second_a.done());
    { auto drop = std::move(a); }
    co_await second_a;
    { auto drop = std::move(b); }
    EXPECT_EQ(locks.size(), 0u);
  });
}

TEST(Event, SetWakesEveryWaiter) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Event e;
    int woken = 0;
    std::vector<aio::AnyTask> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(aio::spawn([](aio::Event& e, int& woken) -> aio::Awaitable<void> {
        co_await e.wait();
        ++woken;
      }(e, woken)));
    }
    co_await aio::yield_now();
    EXPECT_EQ(woken, 0);
    e.set();
    (void)co_await aio::wait_all(tasks);
    EXPECT_EQ(woken, 3);
    co_await e.wait();  // set: returns at once
    e.clear();
    EXPECT_FALSE(e.is_set());
  });
}

TEST(Future, CompletedFromAnotherThreadWakesEveryWaiterOnce) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Future<std::string> f;
    std::vector<aio::Task<std::string>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(aio::spawn([](aio::Future<std::string> f) -> aio::Awaitable<std::string> {
        co_return co_await f;
      }(f)));
    }
    co_await aio::yield_now();
    std::thread other([f] {
      f.set_result("first");
      f.set_result("second");  // ignored: the first completion wins
    });
    other.join();
    for (auto& w : waiters)
      EXPECT_EQ(co_await w, "first");
    EXPECT_TRUE(f.done());
    EXPECT_EQ(f.result(), "first");
  });
}

TEST(Future, ErrorsAndCancelReachWaitersAndACancelledWaiterLeavesTheFutureAlone) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Future<int> f;
    auto w = aio::spawn([](aio::Future<int> f) -> aio::Awaitable<int> { co_return co_await f; }(f));
    co_await aio::yield_now();
    w.cancel();
    EXPECT_THROW(co_await w, aio::Cancelled);
    EXPECT_FALSE(f.done());
    f.set_exception(std::make_exception_ptr(std::runtime_error("bad")));
    EXPECT_TRUE(f.done());  // completed on the loop thread: at once
    EXPECT_THROW(co_await f, std::runtime_error);

    aio::Future<void> g;
    g.cancel();
    EXPECT_TRUE(g.cancelled());
    EXPECT_THROW(co_await g, aio::Cancelled);
  });
}

TEST(ToThread, RunsOffTheLoopAndCarriesErrorsBack) {
  run_test([]() -> aio::Awaitable<void> {
    auto loop_thread = std::this_thread::get_id();
    auto worker_thread = co_await aio::to_thread([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_THROW(co_await aio::to_thread([] { throw std::invalid_argument("x"); }),
                 std::invalid_argument);
    co_await aio::to_thread([] {});
  });
}

// A callable that may be handed to aio::to_thread in this form.
template <class F>
concept ToThreadTakes = requires(F&& f) {
  aio::to_thread(std::forward<F>(f));
};

TEST(ToThread, ACapturedValueIsDestroyedAsOftenAsItIsMade) {
  struct Witness {
    std::atomic<int>* made;
    std::atomic<int>* destroyed;
    std::string payload = std::string(64, 'p');  // on the heap: a double free would show
    Witness(std::atomic<int>* m, std::atomic<int>* d) : made(m), destroyed(d) { ++*made; }
    Witness(const Witness& o) : made(o.made), destroyed(o.destroyed), payload(o.payload) {
      ++*made;
    }
    Witness(Witness&& o) noexcept
        : made(o.made), destroyed(o.destroyed), payload(std::move(o.payload)) {
      ++*made;
    }
    ~Witness() { ++*destroyed; }
  };
  std::atomic<int> made{0}, destroyed{0};
  run_test([&]() -> aio::Awaitable<void> {
    auto job = [w = Witness(&made, &destroyed)] { return w.payload.size(); };
    std::size_t n = co_await aio::to_thread(job);
    EXPECT_EQ(n, 64u);
    n = co_await aio::to_thread(job);  // runs a copy: `job` is unchanged
    EXPECT_EQ(n, 64u);
    // A capturing callable is taken only by name; written in place (or moved in) it would be
    // destroyed twice, so that does not compile. Nothing to destroy: any form will do.
    static_assert(ToThreadTakes<decltype(job)&>);
    static_assert(!ToThreadTakes<decltype(job)>);
    static_assert(ToThreadTakes<decltype([] { return 1; })>);
    int local = 0;
    co_await aio::to_thread([&local] { local = 5; });
    EXPECT_EQ(local, 5);
  });
  EXPECT_GT(made, 1);
  EXPECT_EQ(destroyed.load(), made.load());
}

TEST(ToThread, DozensOfLongBlockingCallsRunAtOnce) {
  constexpr int kCalls = 40;
  std::latch all_inside(kCalls);
  run_test([&]() -> aio::Awaitable<void> {
    std::vector<aio::AnyTask> tasks;
    for (int i = 0; i < kCalls; ++i) {
      tasks.push_back(aio::spawn([](std::latch& l) -> aio::Awaitable<void> {
        // Each call blocks until all of them have started: only possible when they run at once.
        co_await aio::to_thread([&l] { l.arrive_and_wait(); });
      }(all_inside)));
    }
    aio::WaitResult r = co_await aio::wait_all(tasks, 30s);
    EXPECT_TRUE(r.pending.empty());
  });
}

TEST(PostToLoop, RunsOnTheLoopThreadFromAnotherThread) {
  run_test([]() -> aio::Awaitable<void> {
    aio::Loop& loop = aio::current_loop();
    aio::Event ran;
    std::thread::id ran_on;
    std::thread other([&] {
      aio::post_to_loop(loop, [&] {
        ran_on = std::this_thread::get_id();
        ran.set();
      });
    });
    co_await ran.wait();
    other.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  });
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(Shutdown, NoTaskOrThreadOutlivesRun) {
  struct Witness {
    std::shared_ptr<int> alive;
  };
  auto frames = std::make_shared<int>(0);
  std::atomic<bool> blocking_call_ended{false};
  int threads_before = thread_count();
  aio::run(
      [&]() -> aio::Awaitable<void> {
        // A task that never ends by itself, one that refuses to be cancelled, and a blocking call
        // still running on a worker when the main task returns.
        aio::spawn(
            [](Witness) -> aio::Awaitable<void> { co_await runtime_sleep_long(); }({frames}));
        aio::spawn([](Witness) -> aio::Awaitable<void> {
          for (;;) {
            try {
              co_await aio::sleep(1h);
            } catch (const aio::Cancelled&) {
            }
          }
        }({frames}));
        aio::spawn([](std::atomic<bool>& ended) -> aio::Awaitable<void> {
          co_await aio::to_thread([&ended] {
            std::this_thread::sleep_for(50ms);
            ended = true;
          });
        }(blocking_call_ended));
        for (int i = 0; i < 3; ++i)
          co_await aio::yield_now();
        EXPECT_EQ(frames.use_count(), 3);
        EXPECT_GT(aio::current_loop().live_tasks(), 3u);
      }(),
      200ms);
  EXPECT_EQ(frames.use_count(), 1);  // every frame was destroyed
  EXPECT_TRUE(blocking_call_ended);  // the worker was joined, not left behind
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(Shutdown, TaskHandlesMayOutliveTheLoop) {
  // Session records keep task handles after the loop has gone: finished, cancelled at
  // shutdown, and torn down at shutdown.
  std::vector<aio::AnyTask> kept;
  aio::run(
      [&]() -> aio::Awaitable<void> {
        kept.push_back(aio::spawn([]() -> aio::Awaitable<void> { co_return; }()));
        kept.push_back(aio::spawn(runtime_sleep_long()));
        kept.push_back(aio::spawn([]() -> aio::Awaitable<void> {
          for (;;) {
            try {
              co_await aio::sleep(1h);
            } catch (const aio::Cancelled&) {
            }
          }
        }()));
        co_await aio::yield_now();
      }(),
      50ms);
  for (const aio::AnyTask& task : kept)
    EXPECT_TRUE(task.done());
  kept.clear();  // must not touch the destroyed loop
}

TEST(Run, ReturnsTheMainResultOrRethrowsItsError) {
  EXPECT_EQ(aio::run([]() -> aio::Awaitable<int> { co_return 4; }()), 4);
  EXPECT_THROW(aio::run([]() -> aio::Awaitable<void> {
                 throw std::out_of_range("r");
                 co_return;
               }()),
               std::out_of_range);
  EXPECT_THROW(aio::current_loop(), std::logic_error);  // no loop outside run
}

}  // namespace
