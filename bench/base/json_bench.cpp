// Comparing JSON values by value: a tool's input schema is compared before each call, and a
// server may list it with its properties in another order (or send thousands of them). A smoke
// run compares a hundredth as many.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json/compare.hpp"

#include "smoke.hpp"

namespace {

// {"p0": {"type": "string"}, ...} with `count` properties, forward or backward.
json::Json schema_properties(int count, bool backward) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    const int n = backward ? count - 1 - i : i;
    text += (i == 0 ? "\"p" : ", \"p") + std::to_string(n) + "\": {\"type\": \"string\"}";
  }
  return json::parse(text + "}");
}

void BM_SameValueMembersReversed(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const json::Json a = schema_properties(count, /*backward=*/false);
  const json::Json b = schema_properties(count, /*backward=*/true);
  for (auto _ : state)
    benchmark::DoNotOptimize(json::same_value(a, b));
  state.SetComplexityN(count);
}
BENCHMARK(BM_SameValueMembersReversed)
    ->RangeMultiplier(2)
    ->Range(bench::smoke() ? 50 : 5'000, bench::smoke() ? 400 : 40'000)
    ->Complexity();

}  // namespace
