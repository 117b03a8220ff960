// A small Google Benchmark program for the check of scripts/bench_run.sh and
// scripts/bench_report.mjs (bench_run_test.sh): two benchmarks under the names of two figures the
// report quotes. BM_PlainTrue reports, as manual time, 1 ms at its first repetition, 2 ms at its
// second and 100 ms at every later one, so that its median differs from its mean and from its
// last repetition; BM_ConfinedTrue measures 1 ms, or reports an error when BENCH_PROBE_FAIL is
// set, and a counter that is always 0 (whose spread over repetitions is written as NaN).
#include <cstdlib>

#include <benchmark/benchmark.h>

namespace {

void BM_PlainTrue(benchmark::State& state) {
  static int repetition = 0;
  const double seconds = repetition == 0 ? 0.001 : repetition == 1 ? 0.002 : 0.1;
  ++repetition;
  for (auto _ : state)
    state.SetIterationTime(seconds);
}
BENCHMARK(BM_PlainTrue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConfinedTrue(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(0.001);
  state.counters["changed"] = 0;
  if (std::getenv("BENCH_PROBE_FAIL") != nullptr) state.SkipWithError("the probe was told to fail");
}
BENCHMARK(BM_ConfinedTrue)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
