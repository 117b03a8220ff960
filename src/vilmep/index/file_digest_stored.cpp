// The index rows change detection compares the project's files with, read a page at a time.
#include "vilmep/index/file_digest_stored.hpp"

#include <bit>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db/db.hpp"

namespace vilmep::file_digest_internal {

namespace {

// Pages in the order of the tables' row ids, which needs no index and stays right while rows are
// written between two pages (a row written meanwhile is seen or not, never twice).
constexpr std::string_view kSelectSummaryPage =
    "SELECT rowid, rel_path, checksum, size, mtime_ns FROM file_summaries WHERE rowid >= ? "
    "ORDER BY rowid LIMIT ?";
// This query has no checksum column, so size and time sit at positions 2 and 3 here, not at 3 and
// 4 as in the summary query. add_rows and add_probes rely on these positions.
constexpr std::string_view kSelectProbePage =
    "SELECT rowid, rel_path, size, mtime_ns FROM file_probes WHERE rowid >= ? ORDER BY rowid "
    "LIMIT ?";

// SQLite does not bind a column to one type, so a NULL, text or real value is turned into 0 here
// instead of being read as an integer.
std::int64_t int_or_zero(const sqlite::Value& v) {
  return v.type() == sqlite::Type::kInteger ? v.as_int() : 0;
}

using PageTaker = std::function<void(const std::vector<Row>&)>;

// Reads the rows of `sql` (row id first, then the columns `take` reads) a page at a time and
// hands each page to `take` on a worker thread, one page after the other.
aio::Awaitable<void> read_pages(DB& db, std::string_view sql, std::size_t page_rows,
                                PageTaker take) {
  // A page_rows of 0 becomes 1. With LIMIT 0 the first page would come back empty and the read
  // would end as if the table had no rows.
  const auto limit = static_cast<std::int64_t>(std::max<std::size_t>(page_rows, 1));
  // Row ids may be negative, so the walk starts at the smallest 64-bit value rather than at 0 or
  // 1.
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  while (true) {
    Params params{from, limit};
    auto page = std::make_shared<std::vector<Row>>(
        co_await db.fetch_all(std::string(sql), std::move(params)));
    // Reached for an empty table and when the row count is an exact multiple of the limit: 8192
    // rows at 4096 a page give two full pages and then this empty one. It also guards back()
    // below.
    if (page->empty()) co_return;
    const std::int64_t last = page->back()[0].as_int();
    const bool full = static_cast<std::int64_t>(page->size()) >= limit;
    // The job holds its own references to the page and the taker, so both live as long as the job
    // does.
    auto job = [page, take] { take(*page); };
    // The next page is fetched only after this job is done. The takers change the StoredRows
    // without a lock and depend on that.
    co_await aio::to_thread(job);
    // A short page means the end of the table. The second test keeps last + 1 from overflowing
    // when the largest possible row id is in use.
    if (!full || last == std::numeric_limits<std::int64_t>::max()) co_return;
    // With a limit of 2 and row ids 3, 7 and 9, the first page ends at 7, the next starts from 8
    // and returns only 9, and being short it ends the loop.
    from = last + 1;
  }
}

}  // namespace

// Fills a StoredRows from its pages; a worker thread at a time.
class StoredRowsReader {
 public:
  // Builds the hash table that find walks, so it must run before any row is added. Slots hold
  // place + 1 in 32 bits, since 0 marks an empty slot.
  static void index(StoredRows& s) {
    const std::vector<std::string>& paths = *s.paths_;
    // Three paths give bit_ceil(6) = 8 slots and a mask of 7. The table is at most half full, so a
    // walk always meets an empty slot; an empty list still gets one slot, which keeps the mask
    // valid.
    s.slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * paths.size(), 1)), 0);
    s.rows_.assign(paths.size(), StoredRows::Packed{});
    const std::size_t mask = s.slots_.size() - 1;
    for (std::size_t place = 0; place < paths.size(); ++place) {
      std::size_t at = std::hash<std::string_view>{}(paths[place]) & mask;
      // On a collision the walk moves to the next slot, wrapping at the end, until it meets an
      // empty slot or the same path.
      while (s.slots_[at] != 0 && paths[s.slots_[at] - 1] != paths[place])
        at = (at + 1) & mask;
      if (s.slots_[at] == 0) {
        s.slots_[at] = static_cast<std::uint32_t>(place + 1);
      } else {
        // For the list {a, b, a}, place 2 finds the slot of place 0 and is recorded as 2 -> 0. Its
        // own entry in rows_ is never filled; lookups go through first_place.
        s.repeats_.emplace(place, s.slots_[at] - 1);
      }
    }
  }

  // Columns: row id, path, checksum, size, time.
  static void add_rows(StoredRows& s, const std::vector<Row>& page) {
    for (const Row& row : page) {
      if (row[1].type() != sqlite::Type::kText) continue;
      const std::optional<std::size_t> place = s.find(row[1].as_text());
      // Rows of unlisted files are dropped, and the first row seen for a path wins over later
      // ones.
      if (!place || s.rows_[*place].present) continue;
      StoredRows::Packed& packed = s.rows_[*place];
      // Set before the checksum is looked at, so a row without a text checksum still counts as
      // present, with an empty checksum.
      packed.present = true;
      packed.size = int_or_zero(row[3]);
      packed.mtime_ns = int_or_zero(row[4]);
      if (row[2].type() != sqlite::Type::kText) continue;
      const std::string& checksum = row[2].as_text();
      // All checksums share one string: two of 64 bytes get offsets 0 and 64. Offsets stay valid
      // when the string reallocates while growing, which views would not.
      packed.checksum_at = static_cast<std::uint32_t>(s.checksums_.size());
      packed.checksum_size = static_cast<std::uint32_t>(checksum.size());
      s.checksums_ += checksum;
    }
  }

  // Columns: row id, path, size, time.
  static void add_probes(StoredRows& s, const std::vector<Row>& page) {
    for (const Row& row : page) {
      if (row[1].type() != sqlite::Type::kText) continue;
      const std::optional<std::size_t> place = s.find(row[1].as_text());
      if (!place) {
        s.unlisted_probes_.push_back(row[1].as_text());
        continue;
      }
      // try_emplace keeps the first probe row of a file, as add_rows does for summary rows.
      s.probes_.try_emplace(*place, StoredRows::Probe{int_or_zero(row[2]), int_or_zero(row[3])});
    }
  }

  // Pages taken before the failure are discarded too, so a partial read never looks complete.
  // rows_ keeps its length because row() indexes it by place without a bounds check.
  static void drop_rows(StoredRows& s, std::string error) {
    s.rows_.assign(s.rows_.size(), StoredRows::Packed{});
    s.checksums_.clear();
    s.checksums_.shrink_to_fit();
    s.read_error_ = std::move(error);
  }

  static void drop_probes(StoredRows& s) {
    s.probes_.clear();
    s.unlisted_probes_.clear();
  }
};

// Only stores the list. slots_ and rows_ are empty until StoredRowsReader::index has run, and find
// and row must not be called before that.
StoredRows::StoredRows(std::shared_ptr<const std::vector<std::string>> paths)
    : paths_(std::move(paths)) {}

// Has to use the same hash, mask and step as index. The loop has no bound of its own and ends
// because at least one slot is empty.
std::optional<std::size_t> StoredRows::find(std::string_view path) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(path)&mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    if ((*paths_)[slot - 1] == path) return slot - 1;
  }
}

std::size_t StoredRows::first_place(std::size_t place) const {
  // Skips the hash lookup in the case where no path is listed twice.
  if (repeats_.empty()) return place;
  const auto repeat = repeats_.find(place);
  return repeat == repeats_.end() ? place : repeat->second;
}

std::optional<StoredMeta> StoredRows::row(std::size_t place) const {
  const Packed& packed = rows_[first_place(place)];
  if (!packed.present) return std::nullopt;
  // The checksum is a view into checksums_, so it must not outlive this StoredRows. A row without
  // a checksum has offset and size 0, which gives an empty view.
  return StoredMeta{std::string_view(checksums_).substr(packed.checksum_at, packed.checksum_size),
                    packed.size, packed.mtime_ns};
}

std::optional<StoredMeta> StoredRows::probe(std::size_t place) const {
  const auto probe = probes_.find(first_place(place));
  if (probe == probes_.end()) return std::nullopt;
  return StoredMeta{{}, probe->second.size, probe->second.mtime_ns};
}

std::vector<std::size_t> StoredRows::probed_places() const {
  std::vector<std::size_t> places;
  places.reserve(probes_.size());
  // The keys are first places, so a file listed twice appears once. The order is that of the hash
  // map, not of the list.
  for (const auto& [place, probe] : probes_)
    places.push_back(place);
  return places;
}

aio::Awaitable<std::shared_ptr<const StoredRows>> read_stored_rows(
    DB& db, std::shared_ptr<const std::vector<std::string>> paths, std::size_t page_rows) {
  auto stored = std::make_shared<StoredRows>(std::move(paths));
  auto index = [stored] { StoredRowsReader::index(*stored); };
  // Awaited before any page is read, because the takers look paths up in the table it builds. It
  // stands outside the try blocks, so a failure here reaches the caller.
  co_await aio::to_thread(index);
  const PageTaker take_rows = [stored](const std::vector<Row>& page) {
    StoredRowsReader::add_rows(*stored, page);
  };
  const PageTaker take_probes = [stored](const std::vector<Row>& page) {
    StoredRowsReader::add_probes(*stored, page);
  };
  try {
    co_await read_pages(db, kSelectSummaryPage, page_rows, take_rows);
  } catch (...) {
    // Comes before the failure is recorded, so that a cancellation passes on instead of being kept
    // as a read error.
    aio::rethrow_if_cancelled();
    StoredRowsReader::drop_rows(*stored, aio::error_message(std::current_exception()));
  }
  // Runs even when the summary rows could not be read; the two results are independent.
  try {
    co_await read_pages(db, kSelectProbePage, page_rows, take_probes);
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().debug("_get_files_to_summarise: no probe rows: {}",
                                aio::error_message(std::current_exception()));
    StoredRowsReader::drop_probes(*stored);
  }
  co_return stored;
}

}  // namespace vilmep::file_digest_internal
