// A file-summary run killed with SIGKILL in the middle: every row it reported on the console is
// in the index, and the next run summarises exactly the files that are still missing.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

const Paths kFiles = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};

process::Child start_run(const fs::path& root, const std::string& mode) {
  process::Options options;
  options.argv = {VILMEP_FILE_DIGEST_RUN, root.string(), mode};
  options.argv.insert(options.argv.end(), kFiles.begin(), kFiles.end());
  options.err = process::Stdio::kNull;
  return process::Child::spawn(options);
}

// The paths of the "Analysed: " lines among `lines`.
std::set<std::string> analysed(const Paths& lines) {
  std::set<std::string> out;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("] Analysed: ");
    if (line.starts_with("[") && at != std::string::npos) out.insert(line.substr(at + 12));
  }
  return out;
}

// Reads the child's output lines until `enough` says so or the output ends.
aio::Awaitable<Paths> read_lines(process::Child& child, std::function<bool(const Paths&)> enough) {
  process::LineReader reader;
  Paths lines;
  while (!enough(lines)) {
    std::optional<std::string> line = co_await reader.next_line(child);
    if (!line) break;
    lines.push_back(*line);
  }
  co_return lines;
}

// Starts a run, reads its output until it reported `kill_after` rows (then kills it) or until it
// ends; answers the output lines and the exit status.
struct RunOutput {
  Paths lines;
  int status = 0;
};
aio::Awaitable<RunOutput> observe(fs::path root, std::string mode, std::size_t kill_after) {
  process::Child child = start_run(root, mode);
  auto enough = [kill_after](const Paths& lines) {
    return kill_after > 0 && analysed(lines).size() >= kill_after;
  };
  RunOutput out;
  out.lines = co_await aio::wait_for(read_lines(child, enough), std::chrono::seconds(120));
  if (kill_after > 0) child.kill_tree();
  out.status = co_await child.wait();
  co_return out;
}

std::set<std::string> stored_paths(const fs::path& root) {
  return aio::run(with_db(
      DB((root / SUMMARIES_DB).string()), [](DB& db) -> aio::Awaitable<std::set<std::string>> {
        std::vector<Row> rows = co_await db.fetch_all("SELECT rel_path FROM file_summaries");
        std::set<std::string> out;
        for (const Row& r : rows)
          out.insert(r["rel_path"].as_text());
        co_return out;
      }));
}

TEST(FileDigestKill, AKilledRunKeepsWhatItReportedAndTheNextRunFinishesTheRest) {
  testing::TempDir dir;
  for (const std::string& f : kFiles)
    testing::write_file(dir / f, "contents of " + f + "\n");

  const RunOutput killed = aio::run(observe(dir.path(), "batch-then-hang", 3));
  const std::set<std::string> reported = analysed(killed.lines);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(killed.status, -9);
  const std::set<std::string> kept = stored_paths(dir.path());
  for (const std::string& path : reported)
    EXPECT_TRUE(kept.contains(path)) << path << " was reported but not stored";

  const RunOutput finished = aio::run(observe(dir.path(), "all", 0));
  EXPECT_EQ(finished.status, 0);
  std::set<std::string> rest(kFiles.begin(), kFiles.end());
  for (const std::string& path : kept)
    rest.erase(path);
  EXPECT_EQ(analysed(finished.lines), rest);
  EXPECT_EQ(stored_paths(dir.path()), std::set<std::string>(kFiles.begin(), kFiles.end()));
}

}  // namespace
}  // namespace vilmep
