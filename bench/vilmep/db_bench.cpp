// The code-base index database under load: how many queued writes per second the writer commits
// (each in its own transaction), and how long one read takes on a table of 100,000 rows. A smoke
// run writes a hundredth as many.
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/db/db.hpp"

#include "smoke.hpp"

namespace {

constexpr const char* kInsert = "INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)";

// A fresh folder for one benchmark's database, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vilmep-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Each iteration queues `batch` inserts with enqueue() and waits for them with flush().
void BM_QueuedWrites(benchmark::State& state) {
  ScratchDir dir;
  const int batch = static_cast<int>(state.range(0));
  aio::run([&]() -> aio::Awaitable<void> {
    vilmep::DB db(dir.file("index.sqlite"));
    co_await db.start_writer();
    long long next = 0;
    for (auto _ : state) {
      for (int i = 0; i < batch; ++i) {
        vilmep::Params row{"src/file" + std::to_string(next++) + ".cpp", "A summary line."};
        co_await db.enqueue(kInsert, row);
      }
      if (!co_await db.flush()) state.SkipWithError("flush failed");
    }
    co_await db.close();
  }());
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_QueuedWrites)
    ->Arg(bench::smoke() ? 10 : 1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One fetch_one by primary key on a table of 100,000 rows, keys drawn at random.
void BM_ReadLatency(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.file("index.sqlite");
  const int kRows = bench::smoke() ? 1000 : 100000;
  aio::run([&]() -> aio::Awaitable<void> {
    {
      vilmep::DB db(path);
      co_await db.start_writer();  // creates the schema
      co_await db.close();
      auto fill = co_await sqlite::Connection::open(path);
      co_await fill->execute("BEGIN IMMEDIATE;");
      for (int i = 0; i < kRows; ++i) {
        vilmep::Params row{"src/file" + std::to_string(i) + ".cpp",
                           "A summary line of moderate length for row " + std::to_string(i)};
        co_await fill->execute(kInsert, row);
      }
      co_await fill->commit();
      co_await fill->close();
    }
    vilmep::DB db(path);
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, kRows - 1);
    for (auto _ : state) {
      vilmep::Params key{"src/file" + std::to_string(pick(rng)) + ".cpp"};
      auto row = co_await db.fetch_one(
          "SELECT summary, updated_at FROM folder_summaries WHERE rel_path = ?", key);
      if (!row) state.SkipWithError("row missing");
      benchmark::DoNotOptimize(row);
    }
    co_await db.close();
  }());
}
BENCHMARK(BM_ReadLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
