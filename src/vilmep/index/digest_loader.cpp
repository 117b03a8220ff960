/*
 * Reads summary rows from the index database and turns them into one JSON object keyed by stored
 * path. digest_loader first checks that the database exists, then lets read_index run read_records
 * on it; read_records selects all rows or those of the given paths, and collect_rows puts the text
 * of rows that have a path through parse_digest_data. Unusable rows drop out one by one, while a
 * damaged database ends the call with IndexDamagedError.
 */
#include "vilmep/index/digest_loader.hpp"

#include <filesystem>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/index_damage.hpp"
#include "vilmep/index/index_reader.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kAllRows = "SELECT rel_path, data_json FROM file_summaries";
constexpr std::string_view kRowsOf =
    "SELECT rel_path, data_json FROM file_summaries WHERE rel_path IN ({})";

// Adds each usable row's record to `results` under its stored path.
void collect_rows(const std::vector<sqlite::Row>& rows, json::Json& results) {
  for (const sqlite::Row& row : rows) {
    if (!row.has("rel_path") || row["rel_path"].is_null()) continue;
    const std::string& rel_path = row["rel_path"].as_text();
    if (rel_path.empty()) continue;
    const std::string raw = row.has("data_json") ? row["data_json"].as_text() : std::string();
    std::optional<json::Json> record = parse_digest_data(raw, rel_path);
    // An empty object is dropped like an unreadable record, so a path is present in the result
    // only with something to show.
    if (record && !record->empty()) results[rel_path] = std::move(*record);
  }
}

aio::Awaitable<json::Json> read_records(DB& db, std::optional<std::vector<std::string>> filepaths) {
  json::Json results = json::Json::object();
  std::vector<sqlite::Row> rows;
  if (!filepaths) {
    rows = co_await db.fetch_all(std::string(kAllRows));
  } else {
    auto fetch = [&db](std::string sql, sqlite::Params params) {
      return db.fetch_all(std::move(sql), std::move(params));
    };
    // Repeated paths are removed first, so a, b, a asks the database for two paths.
    rows = co_await codebase_internal::fetch_rows(fetch, std::string(kRowsOf),
                                                  dedupe_preserve_order(*filepaths));
  }
  collect_rows(rows, results);
  co_return results;
}

}  // namespace

std::optional<json::Json> parse_digest_data(std::string_view raw_json, std::string_view rel_path) {
  json::Json value;
  try {
    value = json::parse(raw_json);
  } catch (const json::ParseError& e) {
    logging::get_logger().error("Invalid JSON for entry {}: {}", rel_path, e.what());
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

aio::Awaitable<json::Json> digest_loader(std::optional<std::vector<std::string>> filepaths) {
  const std::filesystem::path root = get_project_state().project_root;
  std::optional<sqlite::FolderFile> found = existing_index_database(root);
  const std::filesystem::path db_path = root / SUMMARIES_DB;
  // This test comes before the empty-list one below, so a missing database is logged even when no
  // paths are asked for.
  if (!found) {
    logging::get_logger().info("Summaries DB {} not found. Returning empty summaries.",
                               db_path.string());
    co_return json::Json::object();
  }
  if (filepaths && filepaths->empty()) co_return json::Json::object();
  try {
    json::Json results = co_await read_index(
        std::move(*found), [&filepaths](DB& db) { return read_records(db, std::move(filepaths)); });
    co_return results;
  } catch (const DBDamagedError& e) {
    // Damage is passed on as its own exception, so a caller can tell it from an index that has no
    // records.
    report_damaged_index(e);
    throw IndexDamagedError();
  } catch (const std::exception& e) {
    // Cancellation has to leave here as such; swallowed, it would look like an empty index to the
    // caller.
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Error reading summaries from {}: {}", db_path.string(),
                                    e.what());
  }
  co_return json::Json::object();
}

}  // namespace vilmep
