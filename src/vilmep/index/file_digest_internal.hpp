// The pieces of the file-summary run (file_digest.hpp), open to its tests: file probes, change
// detection, rows, prompts and the chunk plan. Blocking functions say so; they may run on any
// thread. Paths are project-relative unless named `path` or `abs_path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/files/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/index/file_digest.hpp"

namespace vilmep {
class DB;
}  // namespace vilmep

namespace vilmep::file_digest_internal {

// ---- File probes (blocking) ----

// The file reads of the run take a project file by its resolved path (resolve_abs_path) below the
// project root `root`, and open it from the root's open folder following no link
// (ProjectFile), so that a folder swapped for a link after the path was resolved makes the read
// fail with OutsideProjectRootError instead of reading a file outside the project.

// A file's text as a prompt shows it (UTF-8 with undecodable bytes dropped, "\r\n" and "\r"
// read as "\n"), which is what confined commands read at its name (ai/tools/secret_view.hpp: git's
// settings rebuilt), and the snapshot of the bytes read. Throws std::system_error (ENOENT for a
// missing file, EISDIR for a folder), OutsideProjectRootError, and ai::tools::ProtectedPathError
// for a file a model may not read by that name.
struct FileText {
  std::string text;
  FileSnapshot snapshot;
};
FileText read_file_text(const std::filesystem::path& root, const std::filesystem::path& path);

// The snapshot of the file as read now (read_file_text without keeping the text).
FileSnapshot scan_file(const std::filesystem::path& root, const std::filesystem::path& path);

// The checksum of the file's contents as lower-case hex: "blake2b" in any letter case is BLAKE2b
// with a 16-byte digest, any other name an OpenSSL digest ("sha256"). None after the warning
// 'Checksum generation: File "<path>" not found.' or, for an unknown name, the error
// 'Checksum generation: Unsupported algorithm "<name>".' (the file is then not opened). Other
// failures throw std::system_error, OutsideProjectRootError.
std::optional<std::string> gen_checksum(const std::filesystem::path& root,
                                        const std::filesystem::path& path,
                                        std::string_view algorithm = "blake2b");

// The project file at `path` below `root` opened for reading as described above, without waiting
// on what is not a regular file.
files::UniqueFd open_run_file(const std::filesystem::path& root, const std::filesystem::path& path);

// The MIME type of a file: by its leading bytes when they carry a known signature, else by its
// extension, else "text/plain" (logged at INFO). Never throws: an access error is logged as a
// warning and answers "text/plain".
std::string get_mime_type(const std::filesystem::path& root, const std::string& path);

// The MIME type a known signature at the start of `head` gives, if any.
std::optional<std::string_view> mime_from_signature(std::string_view head);
// The MIME type of a file name's extension (ASCII case ignored), if the table has it.
std::optional<std::string_view> mime_from_extension(std::string_view file_name);

// ---- Change detection ----

// A file the run does not summarise because it is not text, as its row of file_probes keeps it:
// its MIME type, and the size and modification time it had when its head was read. While both
// still match, the file is not read again.
struct FileProbe {
  std::string rel_path;
  std::string kind;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// What a check of the project's files found: the files whose summary row is missing or out of
// date (each once, sorted ascending), the files newly found not to be text, and the probe rows
// that no longer hold (their file changed, went, or was not listed), sorted ascending.
struct FilesCheck {
  std::vector<std::string> targets;
  std::vector<FileProbe> probes;
  std::vector<std::string> stale_probes;
};

// The check of `filepaths` (the project's whole list: probe rows of other files count as stale)
// against the rows in `db`. Checks run on worker threads, at most MAX_AI_WORKERS at once; only
// reads (store_probes writes what it found).
aio::Awaitable<FilesCheck> check_files(std::vector<std::string> filepaths,
                                       std::filesystem::path project_root, DB& db);

// The targets of check_files.
aio::Awaitable<std::vector<std::string>> get_files_to_summarise(std::vector<std::string> filepaths,
                                                                std::filesystem::path project_root,
                                                                DB& db);

// Runs `work(i)` for every i below `count`, at most `limit` at once, and waits for all of them.
// The first failure (in index order of the workers) is rethrown after the others were
// cancelled; cancelling the caller cancels them all.
aio::Awaitable<void> for_each_bounded(std::size_t count, std::size_t limit,
                                      std::function<aio::Awaitable<void>(std::size_t)> work);

// ---- Rows ----

inline constexpr std::string_view kUpsertSummary =
    "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, "
    "checksum=excluded.checksum, short_summary=excluded.short_summary, size=excluded.size, "
    "mtime_ns=excluded.mtime_ns, updated_at=CURRENT_TIMESTAMP";
inline constexpr std::string_view kDeleteSummary = "DELETE FROM file_summaries WHERE rel_path = ?";
inline constexpr std::string_view kSelectSummaryKeys = "SELECT rel_path FROM file_summaries";
inline constexpr std::string_view kUpsertProbe =
    "INSERT INTO file_probes (rel_path, kind, size, mtime_ns) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(rel_path) DO UPDATE SET kind=excluded.kind, size=excluded.size, "
    "mtime_ns=excluded.mtime_ns";
inline constexpr std::string_view kDeleteProbe = "DELETE FROM file_probes WHERE rel_path = ?";

// The record as stored in data_json: one line, ", " and ": " separators, keys in the record's
// order, non-ASCII characters as themselves.
std::string encode_record(const json::Json& summary_data);

// Stores the row of `rel_path` and waits until it is committed; throws when it is not (a lock
// that outlasted the retries included).
aio::Awaitable<void> write_summary_row(DB& db, std::string rel_path, json::Json summary_data,
                                       FileSnapshot snapshot);

// Queues the writes of the probe rows `check` found and the removal of those that no longer
// hold; a failed write is logged (the file is then probed again at the next check).
aio::Awaitable<void> store_probes(DB& db, const FilesCheck& check);

// ---- Groups ----

// The group text and the snapshots of the files it holds (files that cannot be read are logged
// and left out). Blocking. Throws what resolving a path throws.
struct GroupContents {
  std::string text;
  std::unordered_map<std::string, FileSnapshot> snapshots;
};
GroupContents get_file_group_contents(const std::vector<std::string>& file_group,
                                      const std::filesystem::path& project_root);

// Greedy grouping of files with known token counts (none: the file went missing), in order.
std::vector<std::vector<std::string>> group_counted_files(
    const std::vector<std::string>& files, const std::vector<std::optional<std::int64_t>>& tokens,
    std::int64_t token_limit);

// ---- Prompts ----

std::string batch_prompt(std::string_view group_text);
std::string single_file_prompt(std::string_view rel_path, std::string_view contents);
std::string chunk_prompt(std::int64_t chunk_number, std::int64_t num_chunks,
                         std::string_view filepath, std::string_view chunk_text);
std::string combining_prompt(std::string_view filepath, std::string_view joined_summaries);

// ---- Chunks ----

struct ChunkPlan {
  std::int64_t chunk_size = 0;
  std::int64_t overlap = 0;
  std::int64_t step = 0;
  std::int64_t num_chunks = 0;
  // The token range [begin, end) of chunk `i`.
  std::pair<std::int64_t, std::int64_t> range(std::int64_t i, std::int64_t total_length) const;
};
ChunkPlan plan_chunks(std::int64_t total_length, std::int64_t chunk_size);

// ---- Model calls ----

// One model_gateway call with the SUMMARIES models, holding one permit of `semaphore` for its
// duration; `format` null asks for free text. Answers the gateway's result list.
aio::Awaitable<json::Json> call_summary_model(Permits semaphore, std::string prompt,
                                              schema::RecordPtr format);

}  // namespace vilmep::file_digest_internal
