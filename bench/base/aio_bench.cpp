// Costs of the runtime's basic steps: spawning tasks, passing items through a queue, and a
// round trip through the worker pool.
#include <benchmark/benchmark.h>

#include "base/aio/aio.hpp"

namespace {

void BM_SpawnAndAwait(benchmark::State& state) {
  aio::run([&]() -> aio::Awaitable<void> {
    auto body = []() -> aio::Awaitable<int> { co_return 1; };
    for (auto _ : state) {
      int v = co_await aio::spawn(body());
      benchmark::DoNotOptimize(v);
    }
  }());
}
BENCHMARK(BM_SpawnAndAwait);

void BM_QueueHandoff(benchmark::State& state) {
  aio::run([&]() -> aio::Awaitable<void> {
    aio::Queue<int> q;
    auto consumer = [](aio::Queue<int>& q) -> aio::Awaitable<void> {
      for (;;) {
        if (co_await q.get() < 0) co_return;
      }
    };
    auto task = aio::spawn(consumer(q));
    for (auto _ : state)
      co_await q.put(1);
    co_await q.put(-1);
    co_await task;
  }());
}
BENCHMARK(BM_QueueHandoff);

void BM_ToThreadRoundTrip(benchmark::State& state) {
  aio::run([&]() -> aio::Awaitable<void> {
    for (auto _ : state) {
      int v = co_await aio::to_thread([] { return 7; });
      benchmark::DoNotOptimize(v);
    }
  }());
}
BENCHMARK(BM_ToThreadRoundTrip);

}  // namespace
