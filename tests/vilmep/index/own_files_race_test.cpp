// The index database while another process swaps names for links in a loop: `.vilmep`, or the
// database file itself, exchanged with a link to an outside folder or database. Readers and
// writers fail or work, but never read the outside database's rows, and nothing outside is
// written or made. The control in each case shows the racer at work: a plain open by path
// meanwhile does reach the outside database.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/index_reader.hpp"
#include "vilmep/session/own_files.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/swap_racer.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTable =
    "CREATE TABLE IF NOT EXISTS folder_summaries (rel_path TEXT PRIMARY KEY, summary TEXT NOT "
    "NULL, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)";

// A database at `path` holding one folder summary row named `row`.
aio::Awaitable<void> make_database(fs::path path, std::string row) {
  auto conn = co_await sqlite::Connection::open(path.string());
  co_await conn->execute(kTable);
  sqlite::Params params{std::move(row), "summary"};
  co_await conn->execute("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                         std::move(params));
  co_await conn->close();
}

// The rows of the database at `path` opened by its path, read-only; none when it cannot be read.
aio::Awaitable<std::optional<std::set<std::string>>> rows_by_path(fs::path path) {
  std::optional<std::set<std::string>> rows;
  try {
    sqlite::Connection::OpenOptions read_only;
    read_only.read_only = true;
    auto conn = co_await sqlite::Connection::open(path.string(), read_only);
    std::set<std::string> names;
    for (const sqlite::Row& row : co_await conn->fetch_all("SELECT rel_path FROM folder_summaries"))
      names.insert(row[0].as_text());
    co_await conn->close();
    rows = std::move(names);
  } catch (const sqlite::Error&) {
  }
  co_return rows;
}

// One reader's answer through the program's own path to the index; none when it refused.
aio::Awaitable<std::optional<std::set<std::string>>> rows_as_reader(fs::path root) {
  try {
    std::optional<sqlite::FolderFile> db = existing_index_database(root);
    if (!db) co_return std::nullopt;
    std::vector<Row> rows = co_await read_index(std::move(*db), [](DB& opened) {
      return opened.fetch_all("SELECT rel_path FROM folder_summaries");
    });
    std::set<std::string> names;
    for (const Row& row : rows)
      names.insert(row[0].as_text());
    co_return names;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// One writer's run through the program's own path to the index; false when it refused.
aio::Awaitable<bool> write_as_writer(fs::path root, int round) {
  try {
    co_return co_await with_db(DB(index_database(root)), [round](DB& db) -> aio::Awaitable<bool> {
      co_await db.start_writer();
      Params row{"w" + std::to_string(round) + "/", "written"};
      co_return co_await db.enqueue_and_wait(
          "INSERT OR REPLACE INTO folder_summaries (rel_path, summary) VALUES (?, ?)", row);
    });
  } catch (const std::exception&) {
    co_return false;
  }
}

struct Swapped {
  const char* what;
  fs::path (*entry)(const fs::path& root);
  fs::path (*target)(const fs::path& outside);
};

TEST(OwnFilesRace, TheIndexIsNeverReadOrWrittenOutsideWhileNamesAreSwappedForLinks) {
  const Swapped cases[] = {
      {"`.vilmep` exchanged with a link to an outside folder",
       [](const fs::path& root) { return root / VILMEP_DIR; },
       [](const fs::path& outside) { return outside; }},
      {"the database exchanged with a link to an outside database",
       [](const fs::path& root) { return root / SUMMARIES_DB; },
       [](const fs::path& outside) { return outside / "codebase_index.sqlite"; }},
  };
  for (const Swapped& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    TempDir outside;
    SessionFixture session(root.path());
    fs::create_directories(root / VILMEP_DIR);
    aio::run(make_database(root / SUMMARIES_DB, "inside/"));
    aio::run(make_database(outside / "codebase_index.sqlite", "outside/"));
    const std::uintmax_t outside_size = fs::file_size(outside / "codebase_index.sqlite");

    // A short pause after each exchange leaves the readers and writers some rounds they finish.
    SwapRacer racer(c.entry(root.path()), c.target(outside.path()), 50us);
    // The control: a plain open by path reaches the outside database while the racer runs.
    EXPECT_TRUE(test_support::eventually([&] {
      const auto rows = aio::run(rows_by_path(root / SUMMARIES_DB));
      return rows && rows->contains("outside/");
    }));
    int read = 0;
    int written = 0;
    // At least 100 rounds, then on until both have worked once: on a busy machine the windows
    // between the racer's exchanges come when its thread waits for a core, so the bound is time.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int round = 0; round < 100 || ((read == 0 || written == 0) &&
                                        std::chrono::steady_clock::now() < deadline);
         ++round) {
      const auto rows = aio::run(rows_as_reader(root.path()));
      if (rows) {
        ++read;
        EXPECT_FALSE(rows->contains("outside/")) << "round " << round;
      }
      if (aio::run(write_as_writer(root.path(), round))) ++written;
    }
    racer.stop();
    EXPECT_GT(racer.swaps(), 0u);
    EXPECT_EQ(aio::run(rows_by_path(outside / "codebase_index.sqlite")),
              (std::set<std::string>{"outside/"}));
    EXPECT_EQ(fs::file_size(outside / "codebase_index.sqlite"), outside_size);
    std::vector<std::string> outside_names;
    for (const auto& entry : fs::directory_iterator(outside.path()))
      outside_names.push_back(entry.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"codebase_index.sqlite"});
    // Once the racer stops, the index works again, with what the writers wrote.
    const auto after = aio::run(rows_as_reader(root.path()));
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->contains("inside/"));
    EXPECT_GE(after->size(), 1u + static_cast<std::size_t>(written));
    // Both ran, between the racer's swaps.
    EXPECT_GT(read, 0);
    EXPECT_GT(written, 0);
  }
}

}  // namespace
}  // namespace vilmep::testing
