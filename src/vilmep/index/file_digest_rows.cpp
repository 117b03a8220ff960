// The stored form of a file summary: the record as data_json and its row of file_summaries; and
// the probe rows of files that are not summarised.
#include <string>

#include "base/json/json.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/file_digest_internal.hpp"

namespace vilmep::file_digest_internal {

std::string encode_record(const json::Json& summary_data) {
  return json::dumps_line(summary_data, /*ensure_ascii=*/false);
}

aio::Awaitable<void> write_summary_row(DB& db, std::string rel_path, json::Json summary_data,
                                       FileSnapshot snapshot) {
  const auto short_summary = summary_data.find("short_summary");
  std::string short_text;
  if (short_summary != summary_data.end() && short_summary->is_string()) {
    short_text = short_summary->get<std::string>();
  }
  Params row{rel_path,          encode_record(summary_data),
             snapshot.checksum, short_text,
             snapshot.size,     snapshot.mtime_ns};
  WriteOptions options;
  options.raise_on_error = true;
  co_await db.enqueue_and_wait(std::string(kUpsertSummary), std::move(row), options);
}

aio::Awaitable<void> store_probes(DB& db, const FilesCheck& check) {
  for (const FileProbe& probe : check.probes) {
    Params row{probe.rel_path, probe.kind, probe.size, probe.mtime_ns};
    co_await db.enqueue(std::string(kUpsertProbe), std::move(row));
  }
  for (const std::string& path : check.stale_probes) {
    Params row{path};
    co_await db.enqueue(std::string(kDeleteProbe), std::move(row));
  }
}

}  // namespace vilmep::file_digest_internal
