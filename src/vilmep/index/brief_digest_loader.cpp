/*
 * Fetches short summaries from the index database and returns them keyed by path.
 * brief_digest_loader first settles the cases that need no database, then read_index supplies one
 * to read_rows, which selects the whole table or goes through fetch_rows in batches.
 */
#include "vilmep/index/brief_digest_loader.hpp"

#include <filesystem>
#include <utility>

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/index_damage.hpp"
#include "vilmep/index/index_reader.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kBriefAllRows = "SELECT rel_path, short_summary FROM file_summaries";
constexpr std::string_view kBriefRowsOf =
    "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})";

aio::Awaitable<std::vector<sqlite::Row>> read_rows(
    DB& db, std::optional<std::vector<std::string>> filepaths) {
  if (!filepaths) co_return co_await db.fetch_all(std::string(kBriefAllRows));
  auto fetch = [&db](std::string sql, sqlite::Params params) {
    return db.fetch_all(std::move(sql), std::move(params));
  };
  // With a batch size of 100, a list of 250 paths takes three statements, of 100, 100 and 50
  // values.
  co_return co_await codebase_internal::fetch_rows(fetch, std::string(kBriefRowsOf),
                                                   std::move(*filepaths));
}

}  // namespace

aio::Awaitable<json::Json> brief_digest_loader(std::optional<std::vector<std::string>> filepaths) {
  json::Json briefs = json::Json::object();
  if (filepaths) *filepaths = dedupe_preserve_order(*filepaths);
  // An empty list asks for nothing, while an absent one asks for every row, so the two must not be
  // merged.
  if (filepaths && filepaths->empty()) co_return briefs;
  std::optional<sqlite::FolderFile> db_file =
      existing_index_database(get_project_state().project_root);
  if (!db_file) co_return briefs;
  std::vector<sqlite::Row> rows;
  try {
    rows = co_await read_index(
        std::move(*db_file), [&filepaths](DB& db) { return read_rows(db, std::move(filepaths)); });
  } catch (const DBDamagedError& e) {
    report_damaged_index(e);
  }
  for (const sqlite::Row& row : rows) {
    briefs[row["rel_path"].as_text()] = row["short_summary"].as_text();
  }
  co_return briefs;
}

}  // namespace vilmep
