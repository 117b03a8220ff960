/*
 * Loads file summaries from the index database into one JSON object keyed by path. digest_loader
 * first settles the cases that need no query, then lets read_rows choose between the whole table
 * and the requested paths inside with_db. Parsing in rows_to_records starts only after with_db has
 * returned the rows.
 */
#include "vilmep/digest_loader.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/codebase.hpp"
#include "vilmep/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/state.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kSelectedQuery =
    "SELECT rel_path, data_json FROM file_summaries WHERE rel_path IN ({})";
constexpr std::string_view kAllQuery = "SELECT rel_path, data_json FROM file_summaries";

aio::Awaitable<std::vector<Row>> read_rows(DB& db, std::optional<std::vector<std::string>> paths) {
  if (!paths) co_return co_await db.fetch_all(std::string(kAllQuery));
  // Holds db by reference, which is sound because this coroutine awaits fetch_rows to its end
  // before returning.
  codebase_internal::FetchAll fetch = [&db](std::string sql, Params params) {
    return db.fetch_all(std::move(sql), std::move(params));
  };
  co_return co_await codebase_internal::fetch_rows(fetch, std::string(kSelectedQuery),
                                                   std::move(*paths));
}

json::Json rows_to_records(const std::vector<Row>& rows) {
  json::Json records = json::Json::object();
  for (const Row& row : rows) {
    // Column types are checked before as_text, so a row with a NULL or non-text path or record is
    // skipped silently.
    if (!row.has("rel_path") || row["rel_path"].type() != sqlite::Type::kText) continue;
    const std::string path = row["rel_path"].as_text();
    if (path.empty() || !row.has("data_json") || row["data_json"].type() != sqlite::Type::kText) {
      continue;
    }
    try {
      json::Json record = json::parse(row["data_json"].as_text());
      if (record.is_object() && !record.empty()) records[path] = std::move(record);
    } catch (const json::ParseError& error) {
      logging::get_logger().error("Invalid JSON for entry {}: {}", path, error.what());
    }
  }
  return records;
}

}  // namespace

aio::Awaitable<json::Json> digest_loader(std::optional<std::vector<std::string>> filepaths) {
  const std::filesystem::path db_path = get_project_state().project_root / SUMMARIES_DB;
  if (!std::filesystem::exists(db_path)) {
    logging::get_logger().info("Summaries DB {} not found. Returning empty summaries.",
                               db_path.string());
    co_return json::Json::object();
  }
  // No list and an empty list differ: nullopt reads every row, while an empty list returns an
  // empty object without opening the database.
  if (filepaths) {
    *filepaths = dedupe_preserve_order(*filepaths);
    if (filepaths->empty()) co_return json::Json::object();
  }
  std::optional<std::vector<Row>> rows;
  try {
    rows = co_await with_db(DB(db_path.string()),
                            [&filepaths](DB& db) { return read_rows(db, std::move(filepaths)); });
  } catch (const std::exception& error) {
    // Cancellation has to leave here before the logging, or it would be reported as a failed read
    // and end in an empty result.
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Error reading summaries from {}: {}", db_path.string(),
                                    error.what());
  }
  if (!rows) co_return json::Json::object();
  co_return rows_to_records(*rows);
}

}  // namespace vilmep
