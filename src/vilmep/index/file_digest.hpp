// File summaries of the code-base index: one summary record per project file in the table
// file_summaries, brought up to date incrementally by the models of the SUMMARIES purpose.
//
//   FileDigestResult r = co_await file_digest();        // opens, fills and closes its own DB
//   co_await folder_digest(r.new_summary_files, r.keys_to_delete_from_db);
//
// A run finds the project files whose row is missing or out of date (size and modification time
// first, a checksum only when those do not settle it), summarises them many to a request in
// token-bounded groups, retries one by one what the groups missed (large files in overlapping
// chunks), stores one row per summary and deletes the rows of files that left the project. The
// console shows a header and one progress line per stored row; a progress line appears only
// once its row is committed, so a run killed at any point loses no row it reported.
//
// Rows store the checksum, size and time of the very bytes the model was shown. Files whose path
// resolves outside the project root (through a link), and files larger than
// kMaxSummarisedFileBytes, are never read.
//
// Model calls run in parallel up to MAX_AI_WORKERS; file reading, hashing and token counting run
// on worker threads. Cancelling a run cancels every call it started; its own DB is still
// flushed and closed. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace aio {
class Semaphore;
}  // namespace aio

namespace vilmep {

class DB;

// The largest file summarised: 1 MiB. Larger files (generated code, data) are left out of the
// summaries; the first-time review says how many there are.
inline constexpr std::int64_t kMaxSummarisedFileBytes = 1024 * 1024;

struct FileDigestResult {
  // Paths whose row this run stored, sorted ascending.
  std::vector<std::string> new_summary_files;
  // Stored paths that are no longer project files and whose rows were deleted, sorted ascending.
  std::vector<std::string> keys_to_delete_from_db;
  // Paths this run had to summarise but could not (every request for them failed or answered
  // nothing), sorted ascending, and the cause of the first such failure.
  std::vector<std::string> failed_files;
  std::string failure_cause;
};

// Brings file_summaries up to date for the session's project. With `db` null the run opens the
// index database (creating its folder), and flushes and closes it at the end whatever happens; a
// handed-in `db` gets its writer started and is left open for its owner. Throws the state
// accessor's error before the session exists; every other failure of the run's own steps is
// logged and thrown as std::runtime_error "Problem generating summaries: <cause>" with the cause
// nested. Failures of single groups or files are logged and absorbed: the files left without a
// summary are listed in the result with the first cause.
aio::Awaitable<FileDigestResult> file_digest(DB* db = nullptr);

// What was read of one file for a prompt: the size, modification time, checksum and line count
// of exactly the bytes the model was shown.
struct FileSnapshot {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string checksum;  // BLAKE2b, 16-byte digest, lower-case hex
  std::int64_t num_lines = 0;
};

// Summary records (maps with "filepath", "summary", "short_summary", "dependencies" and
// "functions") and the snapshots of the files read to make them, by project-relative path.
struct FileSummaries {
  std::vector<json::Json> records;
  std::unordered_map<std::string, FileSnapshot> snapshots;
};

using Permits = std::shared_ptr<aio::Semaphore>;

// The steps of a run, usable on their own. Paths are project-relative; `semaphore` bounds the
// model calls in flight (each call holds one permit for its duration).

// Splits `files_to_summarise` greedily, in order, into groups whose token counts add up to at most
// `token_limit`; a file above the limit gets a group of its own, files of 0 tokens none.
aio::Awaitable<std::vector<std::vector<std::string>>> group_files(
    std::vector<std::string> files_to_summarise, std::int64_t token_limit);
// Summarises one group in one request (a group of one file: summarise_file).
aio::Awaitable<FileSummaries> summarise_group(std::vector<std::string> file_group,
                                              Permits semaphore);
// Summarises one file, in chunks when it is larger than FILE_CHUNK_TOKEN_LIMIT tokens. No record
// for a file that does not exist or whose chunks all failed.
aio::Awaitable<FileSummaries> summarise_file(std::string rel_path, Permits semaphore);
// Combines the chunk summaries of `contents` into one record for `filepath`; none when no chunk
// summary was obtained.
aio::Awaitable<std::vector<json::Json>> summarise_in_chunks(std::string filepath,
                                                            std::string contents,
                                                            std::int64_t chunk_size,
                                                            Permits semaphore);
// Free-text summaries of the overlapping token chunks of `contents`, in chunk order; failed
// chunks are logged and left out.
aio::Awaitable<std::vector<std::string>> get_chunk_summaries(std::string filepath,
                                                             std::string contents,
                                                             std::int64_t chunk_size,
                                                             Permits semaphore);

}  // namespace vilmep
