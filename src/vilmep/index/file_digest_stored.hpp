// The index rows change detection compares the project's files with, held compactly: per listed
// file the size, time and checksum of its summary row and the size and time of its probe row,
// and the names of probe rows whose file is not listed. The rows are read a page at a time and
// only what a listed file needs is kept, so the memory follows the list, not the index.
//
//   std::shared_ptr<const StoredRows> stored = co_await read_stored_rows(db, paths, 4096);
//   if (std::optional<StoredMeta> row = stored->row(i)) ...      // the row of paths[i]
//
// A file listed more than once has the same rows at each place. Immutable once read: any number
// of threads may look rows up at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep {
class DB;
}  // namespace vilmep

namespace vilmep::file_digest_internal {

// Rows read at once: a page holds about 1.5 MB while it is read.
inline constexpr std::size_t kStoredRowsPage = 4096;

// What a row says about its file; an empty checksum and 0 stand for a missing value.
struct StoredMeta {
  std::string_view checksum;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

class StoredRows {
 public:
  explicit StoredRows(std::shared_ptr<const std::vector<std::string>> paths);
  // The listed path at `place`.
  const std::string& path(std::size_t place) const { return (*paths_)[place]; }
  // The summary row, and the probe row, of the listed file at `place`, if it has one.
  std::optional<StoredMeta> row(std::size_t place) const;
  std::optional<StoredMeta> probe(std::size_t place) const;
  // The first place in the list of the file at `place`.
  std::size_t first_place(std::size_t place) const;
  // The first places of the listed files that have a probe row.
  std::vector<std::size_t> probed_places() const;
  // The probe rows whose file is not listed.
  const std::vector<std::string>& unlisted_probes() const { return unlisted_probes_; }
  // Why the summary rows could not be read (every file's check then reports it; none are held).
  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  friend class StoredRowsReader;
  struct Packed {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint32_t checksum_at = 0;
    std::uint32_t checksum_size = 0;
    bool present = false;
  };
  struct Probe {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };
  // The first place of `path` in the list, if it is listed.
  std::optional<std::size_t> find(std::string_view path) const;

  std::shared_ptr<const std::vector<std::string>> paths_;
  std::vector<std::uint32_t> slots_;  // a first place + 1 by the path's hash; 0: empty
  std::unordered_map<std::size_t, std::size_t> repeats_;  // a later place -> the first place
  std::vector<Packed> rows_;                              // by first place
  std::string checksums_;
  std::unordered_map<std::size_t, Probe> probes_;  // by first place
  std::vector<std::string> unlisted_probes_;
  std::optional<std::string> read_error_;
};

// The rows of the listed `paths` in `db`, `page_rows` rows at a time (at least 1). A failed read
// of the summary rows is kept as read_error; probe rows that cannot be read count as none (those
// files are then probed again).
aio::Awaitable<std::shared_ptr<const StoredRows>> read_stored_rows(
    DB& db, std::shared_ptr<const std::vector<std::string>> paths, std::size_t page_rows);

}  // namespace vilmep::file_digest_internal
