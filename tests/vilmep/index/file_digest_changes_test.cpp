// Change detection on a real project folder and a real index database: which files get a new
// summary, and that unchanged files are settled without reading them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest_internal.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

// Whether the address sanitizer's allocator is there to count the heap (GCC and clang say so
// differently).
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_COUNTED_BY_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Undefined again at the end of the file, as this macro is only for the choice made here.
#define HEAP_COUNTED_BY_SANITIZER 1
#endif
#endif

#if defined(HEAP_COUNTED_BY_SANITIZER)
extern "C" {
// Functions of the sanitizer's runtime, declared by hand with C linkage; the names exist only in a
// build with that sanitizer, hence the guard.
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;
using Paths = std::vector<std::string>;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// The most heap the whole process holds at once from start_heap_count() on, above what it held
// then, as the address sanitizer's allocator counts it. start_heap_count() answers false without
// that allocator.
#if defined(HEAP_COUNTED_BY_SANITIZER)
std::atomic<bool> heap_counted{false};
// May fall below zero, because blocks taken before the start are subtracted when they are released
// during the count. The peak starts at 0 and only rises.
std::atomic<std::int64_t> heap_held{0};
std::atomic<std::int64_t> heap_peak{0};

// Runs inside the allocator on whichever thread allocates, so it works on atomics alone and must
// not allocate itself.
void count_allocation(const volatile void*, std::size_t size) {
  if (!heap_counted.load()) return;
  const std::int64_t now = heap_held += static_cast<std::int64_t>(size);
  std::int64_t seen = heap_peak.load();
  // Raises the peak to `now` unless another thread has already stored more: a failed exchange
  // reloads `seen`, and the loop ends once that value is at least `now`.
  while (now > seen && !heap_peak.compare_exchange_weak(seen, now)) {
  }
}

// The hook receives no size, so the allocator is asked for the size of the block being released.
void count_release(const volatile void* p) {
  if (heap_counted.load())
    heap_held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

bool start_heap_count() {
  // A static, so the hooks are installed once per process; installing them again would count every
  // allocation twice.
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(count_allocation, count_release) != 0;
  // The counters are reset before counting is switched on, so that hooks on other threads do not
  // add to old values.
  heap_held = 0;
  heap_peak = 0;
  heap_counted = installed;
  return installed;
}

std::int64_t heap_peak_since_start() {
  // Counting stops before the peak is read, so later allocations cannot change it.
  heap_counted = false;
  return heap_peak.load();
}
#else
// Without the allocator the answer is false, and the caller must not take the 0 below for a
// measurement.
bool start_heap_count() {
  return false;
}
std::int64_t heap_peak_since_start() {
  return 0;
}
#endif

// The columns change detection compares. The tests use an mtime_ns of 0 for an unknown time and an
// empty checksum for a missing one.
struct StoredRow {
  std::string rel_path;
  std::string checksum;
  std::int64_t size;
  std::int64_t mtime_ns;
};

// Each helper opens the database anew and closes it when done, so the helpers share state only
// through the files in root_ and the rows on disk. The lambdas capture by reference, which holds
// because aio::run returns only after the coroutine has ended.
class FileDigestChanges : public ::testing::Test {
 protected:
  std::string db_path() const { return (root_ / SUMMARIES_DB).string(); }

  // Each statement is awaited before the next is queued, so a later one can rely on an earlier
  // one, as DROP followed by CREATE does.
  void run_sql(std::vector<std::string> statements) {
    fs::create_directories((root_ / SUMMARIES_DB).parent_path());
    aio::run(with_db(DB(db_path()), [&statements](DB& db) -> aio::Awaitable<void> {
      co_await db.start_writer();
      for (const std::string& sql : statements)
        co_await db.enqueue_and_wait(sql);
    }));
  }

  // Rows go in through the upsert, so storing a path again replaces its row. The parameters are
  // bound by position: path, data, checksum, short summary, size, time.
  void store(std::vector<StoredRow> rows) {
    fs::create_directories((root_ / SUMMARIES_DB).parent_path());
    aio::run(with_db(DB(db_path()), [&rows](DB& db) -> aio::Awaitable<void> {
      co_await db.start_writer();
      for (const StoredRow& r : rows) {
        Params params{r.rel_path, "{}", r.checksum, "", r.size, r.mtime_ns};
        co_await db.enqueue_and_wait(std::string(kUpsertSummary), params);
      }
    }));
  }

  // A row as the run stores it: the snapshot of the file as it is now.
  void store_current(const Paths& paths) {
    std::vector<StoredRow> rows;
    for (const std::string& p : paths) {
      const FileSnapshot s = scan_file(root_, root_ / p);
      rows.push_back({p, s.checksum, s.size, s.mtime_ns});
    }
    store(rows);
  }

  // Asks for the resulting list only; unlike check(), it does not store the probe rows that were
  // found.
  Paths detect(Paths paths) {
    fs::create_directories((root_ / SUMMARIES_DB).parent_path());
    return aio::run(with_db(DB(db_path()), [&paths, this](DB& db) -> aio::Awaitable<Paths> {
      co_await db.start_writer();
      co_return co_await get_files_to_summarise(paths, root_, db);
    }));
  }

  // A check as the run makes it: the probe rows it found are stored.
  FilesCheck check(Paths paths) {
    fs::create_directories((root_ / SUMMARIES_DB).parent_path());
    return aio::run(with_db(DB(db_path()), [&paths, this](DB& db) -> aio::Awaitable<FilesCheck> {
      co_await db.start_writer();
      FilesCheck found = co_await check_files(paths, root_, db);
      co_await store_probes(db, found);
      // Waits for the queued probe writes, so that a later probe_rows() or check(), which opens
      // its own connection, finds them.
      co_await db.flush();
      co_return found;
    }));
  }

  // "<path> <kind>" of every probe row, by path.
  Paths probe_rows() {
    return aio::run(with_db(DB(db_path()), [](DB& db) -> aio::Awaitable<Paths> {
      Paths rows;
      for (const Row& row :
           co_await db.fetch_all("SELECT rel_path, kind FROM file_probes ORDER BY rel_path"))
        rows.push_back(std::string(row[0].as_text()) + " " + std::string(row[1].as_text()));
      co_return rows;
    }));
  }

  // Whole nanoseconds in one integer: 5 s and 7 ns give 5,000,000,007. stat follows links, so a
  // link reports its target's time.
  std::int64_t mtime_ns(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / rel).c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }

  // Shifts from the present time of the file, so the new time differs however coarse the file
  // system's clock is.
  void set_mtime(const std::string& rel, std::chrono::seconds shift) {
    fs::last_write_time(root_ / rel, fs::last_write_time(root_ / rel) + shift);
  }

  // How many log lines contain `text`.
  static std::size_t count_lines(const LogCapture& log, const std::string& text) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // root_ is initialised from dir_ and must stay declared after it. outside_ is a second folder,
  // the target of links that lead out of the project.
  TempDir dir_;
  TempDir outside_;
  fs::path root_ = dir_.path();
};

// One file of each kind that has to be told apart. The result comes back sorted and without
// repeats, whatever the order of the request.
TEST_F(FileDigestChanges, OnlyTextFilesInsideTheProjectWithoutRowsAreReturned) {
  write_file(root_ / "a.txt", "alpha\n");
  write_file(root_ / "src/b.py", "print('b')\n");
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one. It is 8 + 4 + 4 = 16.
  write_file(root_ / "pic.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  write_file(root_ / "empty.txt", "");
  write_file(outside_ / "secret.txt", "key\n");
  fs::create_directories(root_ / "folder");
  // Opening a pipe that has no writer would block, so it has to be recognised from its file type
  // before any read.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "gone.txt", root_ / "dangling.txt");
  fs::create_symlink(root_ / "a.txt", root_ / "inside.txt");
  fs::create_symlink(outside_ / "secret.txt", root_ / "outside.txt");
  LogCapture log;
  // A link is judged by its target: inside.txt stays in under its own name, outside.txt is dropped
  // although its target is readable text.
  EXPECT_EQ(detect({"src/b.py", "a.txt", "pic.txt", "empty.txt", "folder", "pipe", "dangling.txt",
                    "inside.txt", "outside.txt", "missing.txt", "a.txt"}),
            (Paths{"a.txt", "empty.txt", "inside.txt", "src/b.py"}));
  EXPECT_EQ(count_lines(log,
                        "DEBUG Skipping missing.txt: stat failed (likely deleted or "
                        "inaccessible)."),
            1u);
  EXPECT_EQ(count_lines(log, "DEBUG Skipping dangling.txt: stat failed"), 1u);
  EXPECT_EQ(count_lines(log, "DEBUG _get_files_to_summarise: Skipping non-regular file: folder"),
            1u);
  EXPECT_EQ(count_lines(log, "DEBUG _get_files_to_summarise: Skipping non-regular file: pipe"), 1u);
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: Skipping non-text mime 'image/png' "
                        "for pic.txt"),
            1u);
  EXPECT_EQ(count_lines(log, "outside.txt"), 1u);
  // Twice, because a.txt is listed twice and each listing is judged; only the result drops the
  // repeat.
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: No DB row for a.txt; queueing "
                        "re-summarisation."),
            2u);
  EXPECT_EQ(detect({}), Paths{});
}

// Files over the size limit are left out of the summaries whatever they hold, without being
// read (a sparse 1 GiB file costs nothing).
TEST_F(FileDigestChanges, FilesOverTheSizeLimitAreLeftOut) {
  // The limit is inclusive: a file of exactly 1048576 bytes is returned, one byte more is left
  // out.
  write_file(root_ / "limit.txt", std::string(kMaxSummarisedFileBytes, 'a'));
  write_file(root_ / "over.txt", std::string(kMaxSummarisedFileBytes + 1, 'a'));
  write_file(root_ / "huge.txt", "");
  fs::resize_file(root_ / "huge.txt", std::uintmax_t{1} << 30);
  LogCapture log;
  EXPECT_EQ(detect({"limit.txt", "over.txt", "huge.txt"}), (Paths{"limit.txt"}));
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: Skipping over.txt: larger than 1048576 "
                        "bytes"),
            1u);
  EXPECT_EQ(count_lines(log, "Skipping huge.txt: larger than"), 1u);
}

TEST_F(FileDigestChanges, UnchangedFilesAreSettledWithoutHashingAndChangesAreVerified) {
  write_file(root_ / "a.txt", "alpha\n");
  write_file(root_ / "b.txt", "bravo\n");
  write_file(root_ / "c.txt", "charlie\n");
  const Paths all{"a.txt", "b.txt", "c.txt"};
  store_current(all);
  {
    LogCapture log;
    EXPECT_EQ(detect(all), Paths{});
    // All three are settled by size and time, and the next check shows that no checksum was
    // mentioned for any of them.
    EXPECT_EQ(count_lines(log, "Size and mtime unchanged for"), 3u);
    EXPECT_EQ(count_lines(log, "checksum"), 0u);
  }
  // Touched: checked and skipped. Edited (same size): returned. Edited with its time put back:
  // size and time cannot tell, so it is skipped without reading.
  set_mtime("a.txt", std::chrono::seconds(5));
  // Read before c.txt is rewritten, as the write below replaces the time that has to be put back.
  const std::int64_t c_time = mtime_ns("c.txt");
  // Both texts are 6 bytes, so only the shifted time leads to the checksum that reveals the edit.
  write_file(root_ / "b.txt", "BRAVO\n");
  set_mtime("b.txt", std::chrono::seconds(5));
  write_file(root_ / "c.txt", "CHARLIE\n");
  // UTIME_OMIT leaves the access time alone. The modification time is split back into seconds and
  // nanoseconds, so it equals the stored value exactly.
  const timespec times[2] = {{0, UTIME_OMIT}, {c_time / 1'000'000'000, c_time % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "c.txt").c_str(), times, 0), 0);
  LogCapture log;
  EXPECT_EQ(detect(all), Paths{"b.txt"});
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: Size or mtime mismatch for a.txt; "
                        "verifying checksum."),
            1u);
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: Checksum matches stored value for "
                        "a.txt; skipping."),
            1u);
  EXPECT_EQ(count_lines(log,
                        "INFO _get_files_to_summarise: Checksum mismatch for b.txt; "
                        "queueing re-summarisation."),
            1u);
  EXPECT_EQ(count_lines(log,
                        "DEBUG _get_files_to_summarise: Size and mtime unchanged for "
                        "c.txt; skipping."),
            1u);
}

TEST_F(FileDigestChanges, ManyFilesInNestedAndLinkedFoldersAreEachJudgedOnTheirOwn) {
  // More files than one worker job checks, spread over folders, some reached through links.
  Paths all, with_rows, expected;
  // Every fourth file gets no row: 75 files are expected and 225 have rows. The remainders by 7
  // and 3 spread them over 21 folders.
  for (int i = 0; i < 300; ++i) {
    const std::string p = "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/f" +
                          std::to_string(i) + ".txt";
    write_file(root_ / p, "file " + std::to_string(i) + "\n");
    all.push_back(p);
    (i % 4 == 0 ? expected : with_rows).push_back(p);
  }
  store_current(with_rows);
  write_file(outside_ / "e0" / "x.txt", "outside\n");
  // "inner" links to a folder of the project, "outer" to one outside it, so the link is in the
  // middle of the listed path and not at its end.
  fs::create_symlink(root_ / "d0", root_ / "inner");
  fs::create_symlink(outside_.path(), root_ / "outer");
  for (const std::string p : {"inner/e0/f0.txt", "outer/e0/x.txt", "inner/e1/missing.txt"})
    all.push_back(p);
  // The same file as d0/e0/f0.txt, which is expected as well: a file reached by two paths is
  // returned under both. The path through "outer" and the missing file are not.
  expected.push_back("inner/e0/f0.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(detect(all), expected);
}

// Each case stores one row for the same unchanged file and varies what the row says. A matching
// size and time settle it even with no checksum; otherwise the checksum decides, and its length
// picks the algorithm, 64 digits meaning SHA-256.
TEST_F(FileDigestChanges, StoredChecksumsDecideWhenSizeAndTimeCannot) {
  write_file(root_ / "a.txt", "alpha\n");
  const FileSnapshot now = scan_file(root_, root_ / "a.txt");
  const std::string sha256 = gen_checksum(root_, root_ / "a.txt", "sha256").value();
  ASSERT_EQ(sha256.size(), 64u);
  const struct {
    const char* what;
    StoredRow row;
    bool returned;
    const char* log_line;
  } cases[] = {
      {"time unknown, checksum matches",
       {"a.txt", now.checksum, now.size, 0},
       false,
       "Stored metadata incomplete for a.txt; scheduling checksum verification."},
      {"size differs, checksum in upper case",
       {"a.txt", "CAFE" + now.checksum.substr(4), 1, now.mtime_ns},
       true,
       "Checksum mismatch for a.txt"},
      {"size and time match, no checksum",
       {"a.txt", "", now.size, now.mtime_ns},
       false,
       "Size and mtime unchanged for a.txt"},
      {"size differs, no checksum",
       {"a.txt", "", 1, now.mtime_ns},
       true,
       "INFO _get_files_to_summarise: Missing stored checksum for a.txt; queueing "
       "re-summarisation."},
      {"a 64-digit checksum is SHA-256",
       {"a.txt", sha256, 0, 0},
       false,
       "Checksum matches stored value for a.txt"},
      {"a checksum of another length never matches",
       {"a.txt", now.checksum.substr(0, 20), 0, 0},
       true,
       "Checksum mismatch"},
  };
  for (const auto& c : cases) {
    // Replaces the row of the case before, so the cases do not affect each other.
    store({c.row});
    LogCapture log;
    EXPECT_EQ(detect({"a.txt"}), c.returned ? Paths{"a.txt"} : Paths{}) << c.what;
    EXPECT_EQ(count_lines(log, c.log_line), 1u) << c.what;
  }
}

// A file that is not text is read once: its row keeps its kind, size and time, and while both
// match it is not read again (bytes rewritten under the same size and time go unseen, as for a
// summarised file). A change of either reads it again; the rows of files that turned into text
// or went are removed.
TEST_F(FileDigestChanges, FilesThatAreNotTextAreReadOnce) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (const char* name : {"pic.txt", "data.txt", "gone.bin"})
    write_file(root_ / name, png);
  write_file(root_ / "a.txt", "alpha\n");
  // a.txt is a target and gets no probe row; the three PNG files are the reverse.
  EXPECT_EQ(check({"pic.txt", "data.txt", "gone.bin", "a.txt"}).targets, (Paths{"a.txt"}));
  EXPECT_EQ(probe_rows(), (Paths{"data.txt image/png", "gone.bin image/png", "pic.txt image/png"}));

  // Put back after the rewrite, so that size and time both match the probe row although pic.txt
  // now holds text.
  const fs::file_time_type kept = fs::last_write_time(root_ / "pic.txt");
  write_file(root_ / "pic.txt", std::string(png.size(), 'x'));
  fs::last_write_time(root_ / "pic.txt", kept);
  // Same size but a shifted time: this file is read again and turns out to be text.
  write_file(root_ / "data.txt", std::string(png.size(), 'y'));
  set_mtime("data.txt", std::chrono::seconds(5));
  fs::remove(root_ / "gone.bin");
  const FilesCheck again = check({"pic.txt", "data.txt", "gone.bin", "a.txt"});
  // a.txt comes back because a check stores probe rows only, never a summary. pic.txt is absent:
  // its old row still answers for it.
  EXPECT_EQ(again.targets, (Paths{"a.txt", "data.txt"}));
  // Two reasons for a stale row: data.txt became text, gone.bin no longer exists.
  EXPECT_EQ(again.stale_probes, (Paths{"data.txt", "gone.bin"}));
  EXPECT_EQ(probe_rows(), (Paths{"pic.txt image/png"}));
}

// The check holds what the listed files need, not the index: rows of files that left the project
// cost no memory, and rows written after them still count.
TEST_F(FileDigestChanges, RowsOfFilesNotListedCostNoMemory) {
  write_file(root_ / "a.txt", "alpha\n");
  write_file(root_ / "b.txt", "bravo\n");
  write_file(root_ / "pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Generates 50,000 summary rows and 5,000 probe rows for files that are not on disk, inside
  // SQLite. The last statement adds a probe row for pic.png with its true size of 16 and its true
  // time.
  run_sql(
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
       "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, "
       "mtime_ns) SELECT printf('left/the/project/in/a/folder/%06d.c', i), '{}', printf('%064x', i), '', "
       "i, i FROM n",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
       "INSERT INTO file_probes (rel_path, kind, size, mtime_ns) SELECT "
       "printf('gone/%04d.png', i), 'image/png', i, i FROM n",
       "INSERT INTO file_probes (rel_path, kind, size, mtime_ns) VALUES ('pic.png', "
       "'image/png', 16, " +
           std::to_string(mtime_ns("pic.png")) + ")"});
  // Stored after the 50,000 others, so a check that stopped reading early would miss this row and
  // return a.txt.
  store_current({"a.txt"});
  std::optional<std::int64_t> rise;
  const FilesCheck found =
      aio::run(with_db(DB(db_path()), [&](DB& db) -> aio::Awaitable<FilesCheck> {
        // A first query before the count starts, so that what the connection allocates on first
        // use is not charged to the check.
        co_await db.fetch_one("SELECT 1");
        const bool counted = start_heap_count();
        Paths paths{"a.txt", "b.txt", "pic.png"};
        FilesCheck check = co_await check_files(paths, root_, db);
        // Read straight after the check, before its result is passed on.
        const std::int64_t peak = heap_peak_since_start();
        if (counted) rise = peak;
        co_return check;
      }));
  // a.txt matches its summary row and pic.png its probe row, which leaves b.txt. No new probe is
  // reported, since the one for pic.png still holds.
  EXPECT_EQ(found.targets, Paths{"b.txt"});
  EXPECT_TRUE(found.probes.empty());
  // An assertion, because front() and back() below need a list that is not empty. The numbers are
  // padded to four digits, so sorting by text equals sorting by number.
  ASSERT_EQ(found.stale_probes.size(), 5000u);
  EXPECT_EQ(found.stale_probes.front(), "gone/0001.png");
  EXPECT_EQ(found.stale_probes.back(), "gone/5000.png");
  // Placed after the checks of the result, so those count in every build and only the memory bound
  // is skipped.
  if (!rise) GTEST_SKIP() << "the heap is counted by the address sanitizer's allocator only";
  // 8 << 20 is 8,388,608 bytes, a bound on the rise since the count began and not on the whole
  // heap.
  EXPECT_LT(*rise, 8 << 20);
}

// Both files have matching rows at first, so each would be skipped if the table could be read;
// that they are returned comes from the failed query alone.
TEST_F(FileDigestChanges, AnUnreadableIndexPutsEveryTextFileIn) {
  write_file(root_ / "a.txt", "alpha\n");
  write_file(root_ / "b.txt", "bravo\n");
  store_current({"a.txt", "b.txt"});
  // A table of the right name without the columns the check reads.
  run_sql({"DROP TABLE file_summaries", "CREATE TABLE file_summaries (rel_path TEXT PRIMARY KEY)"});
  LogCapture log;
  fs::create_directories((root_ / SUMMARIES_DB).parent_path());
  const Paths got = aio::run(with_db(DB(db_path()), [this](DB& db) -> aio::Awaitable<Paths> {
    Paths paths{"a.txt", "b.txt"};
    co_return co_await get_files_to_summarise(paths, root_, db);
  }));
  EXPECT_EQ(got, (Paths{"a.txt", "b.txt"}));
  // The failed query is reported once, for the first file; b.txt is then treated as a file without
  // a row.
  EXPECT_EQ(count_lines(log, "WARNING _get_files_to_summarise: Unexpected DB error for a.txt: "),
            1u);
  EXPECT_EQ(count_lines(log, "No DB row for b.txt"), 1u);
}

}  // namespace
}  // namespace vilmep

#undef HEAP_COUNTED_BY_SANITIZER
