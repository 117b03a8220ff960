// The summary lookup behind the folder tree: stored file and folder summaries of project paths,
// read in batches from the code-base index, best effort.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/index_damage.hpp"
#include "vilmep/index/index_reader.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace codebase_internal {

// Lists the folders above a path, outermost first and each with its slash: "src/a/b.cpp" gives
// "src/" and "src/a/". A path without a slash has none, and one that ends in a slash yields itself
// last.
std::vector<std::string> directory_prefixes(std::string_view path) {
  std::vector<std::string> prefixes;
  std::string running;
  for (std::size_t slash; (slash = path.find('/')) != std::string_view::npos;) {
    running.append(path.substr(0, slash + 1));
    prefixes.push_back(running);
    path.remove_prefix(slash + 1);
  }
  return prefixes;
}

// Folders come in the order they are first met, a parent before its children, and each is listed
// once however many files share it.
SummaryTargets gather_summary_targets(const std::vector<std::string>& paths) {
  SummaryTargets targets{.files = dedupe_preserve_order(paths), .folders = {}};
  std::unordered_set<std::string> seen;
  for (const std::string& path : targets.files) {
    for (std::string& prefix : directory_prefixes(path)) {
      if (seen.insert(prefix).second) targets.folders.push_back(std::move(prefix));
    }
  }
  return targets;
}

}  // namespace codebase_internal

namespace {

using codebase_internal::FetchAll;
using codebase_internal::SummaryTargets;

// The two queries name their text column differently, short_summary here and summary below;
// summary_value accepts either, so both kinds of row go through the same code.
constexpr std::string_view kFileSummaryQuery =
    "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN ({})";
constexpr std::string_view kFolderSummaryQuery =
    "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN ({})";

// The statement for `count` values: the template's "{}" replaced by "?,?,...".
std::string batch_statement(std::string_view query_template, std::size_t count) {
  // A count of 3 gives "?,?,?". The paths themselves are bound as parameters and do not become
  // part of the SQL text.
  std::string placeholders;
  for (std::size_t i = 0; i < count; ++i)
    placeholders += i == 0 ? "?" : ",?";
  std::string statement(query_template);
  // The template must contain "{}"; without it find returns npos and replace throws
  // std::out_of_range.
  statement.replace(statement.find("{}"), 2, placeholders);
  return statement;
}

std::optional<std::string> extract_rel_path_from_row(const Row& row) {
  if (!row.has("rel_path") || row["rel_path"].type() != sqlite::Type::kText) return std::nullopt;
  return row["rel_path"].as_text();
}

// Null, zero, empty text and an empty blob count as no value; the text "0" counts as one.
bool is_truthy(const sqlite::Value& value) {
  switch (value.type()) {
    case sqlite::Type::kNull:
      return false;
    case sqlite::Type::kInteger:
      return value.as_int() != 0;
    case sqlite::Type::kReal:
      return value.as_real() != 0.0;
    case sqlite::Type::kText:
      return !value.as_text().empty();
    case sqlite::Type::kBlob:
      return !value.as_blob().empty();
  }
  return false;
}

// A row's summary: its short_summary when that has a value, else its summary.
const sqlite::Value* summary_value(const Row& row) {
  // The pointer refers into `row` and is valid only as long as the row is. A file row with an
  // empty short_summary has no summary column to fall back on, so it ends with nullptr.
  if (row.has("short_summary") && is_truthy(row["short_summary"])) return &row["short_summary"];
  if (row.has("summary")) return &row["summary"];
  return nullptr;
}

// Skips rows without a usable path and summaries that are blank or not text. Stripping serves only
// the blank test: the text is stored with its outer whitespace. If a path occurs twice, the later
// row wins.
SummaryMap rows_to_summary_map(const std::vector<Row>& rows) {
  SummaryMap map;
  for (const Row& row : rows) {
    const std::optional<std::string> path = extract_rel_path_from_row(row);
    const sqlite::Value* text = summary_value(row);
    if (!path || path->empty() || text == nullptr || text->type() != sqlite::Type::kText) continue;
    if (text::strip(text->as_text()).empty()) continue;
    map.insert_or_assign(*path, text->as_text());
  }
  return map;
}

// Text the database holds that is not UTF-8 ends the lookup like any failure of a read.
void require_utf8(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (const sqlite::Value& value : row.values()) {
      if (value.type() == sqlite::Type::kText && !text::is_valid_utf8(value.as_text())) {
        throw std::runtime_error("a stored summary is not UTF-8 text");
      }
    }
  }
}

struct SummaryQuery {
  sqlite::FolderFile db_file;
  SummaryTargets targets;
};

// Empty when there is no index database or nothing to look up, so that no database is opened in
// either case.
std::optional<SummaryQuery> prepare_summary_query(const std::vector<std::string>& paths) {
  std::optional<sqlite::FolderFile> db_file =
      existing_index_database(get_project_state().project_root);
  if (!db_file) return std::nullopt;
  SummaryTargets targets = codebase_internal::gather_summary_targets(paths);
  if (targets.files.empty() && targets.folders.empty()) return std::nullopt;
  return SummaryQuery{std::move(*db_file), std::move(targets)};
}

struct SummaryRows {
  std::vector<Row> files;
  std::vector<Row> folders;
};

// `db` must stay open until this coroutine ends, as `fetch` holds a reference to it across both
// awaits. The UTF-8 check covers both results before either is returned, so one bad text in a
// folder row discards the file rows too.
aio::Awaitable<SummaryRows> read_summary_rows(DB& db, SummaryTargets targets) {
  FetchAll fetch = [&db](std::string sql, Params params) {
    return db.fetch_all(std::move(sql), std::move(params));
  };
  SummaryRows rows;
  rows.files = co_await codebase_internal::fetch_rows(fetch, std::string(kFileSummaryQuery),
                                                      std::move(targets.files));
  rows.folders = co_await codebase_internal::fetch_rows(fetch, std::string(kFolderSummaryQuery),
                                                        std::move(targets.folders));
  require_utf8(rows.files);
  require_utf8(rows.folders);
  co_return rows;
}

// `query` is taken by value and lives in the coroutine frame, which keeps the lambda's reference
// good while read_index is awaited. The lambda moves the targets out, so it can serve only one
// call.
aio::Awaitable<SummaryRows> fetch_summary_rows(SummaryQuery query) {
  co_return co_await read_index(std::move(query.db_file), [&query](DB& opened) {
    return read_summary_rows(opened, std::move(query.targets));
  });
}

}  // namespace

// Returns rows in the order of `values`, not in the order the database gives them. A value without
// a row is left out, and the first row met for a path is the one kept.
aio::Awaitable<std::vector<Row>> codebase_internal::fetch_rows(FetchAll fetch,
                                                               std::string query_template,
                                                               std::vector<std::string> values) {
  std::vector<Row> rows;
  if (values.empty()) co_return rows;
  std::unordered_map<std::string, Row> by_path;
  // SQLite limits the parameters of one statement, hence the batches. With a batch size of 100,
  // for example, 250 values would be read as 100, 100 and 50, which is why the statement is built
  // anew for each batch.
  for (std::size_t start = 0; start < values.size(); start += SUMMARY_BATCH_SIZE) {
    const std::size_t end = std::min(values.size(), start + SUMMARY_BATCH_SIZE);
    std::vector<sqlite::Value> bound(values.begin() + static_cast<std::ptrdiff_t>(start),
                                     values.begin() + static_cast<std::ptrdiff_t>(end));
    std::string statement = batch_statement(query_template, end - start);
    Params params(std::move(bound));
    std::vector<Row> batch = co_await fetch(std::move(statement), std::move(params));
    for (Row& row : batch) {
      std::optional<std::string> path = extract_rel_path_from_row(row);
      if (path && !path->empty()) by_path.try_emplace(std::move(*path), std::move(row));
    }
  }
  for (const std::string& value : values) {
    const auto it = by_path.find(value);
    // Copied rather than moved, since a value that occurs twice reads the same entry again.
    if (it != by_path.end()) rows.push_back(it->second);
  }
  co_return rows;
}

// A failed lookup gives empty maps instead of an error, so callers must treat a missing summary as
// normal. Files and folders succeed or fail together, because both maps are filled only once all
// rows are read.
aio::Awaitable<SummaryMaps> load_summary_maps(std::vector<std::string> paths) {
  SummaryMaps maps;
  std::optional<SummaryQuery> query;
  try {
    query = prepare_summary_query(paths);
  } catch (const OwnFileError& e) {
    logging::get_logger().warning("Summaries not read: {}", e.what());
  }
  if (!query) co_return maps;
  std::optional<SummaryRows> rows;
  try {
    rows = co_await fetch_summary_rows(std::move(*query));
  } catch (const DBDamagedError& e) {
    report_damaged_index(e);
  } catch (...) {
    // Cancellation must still reach the caller, so it is rethrown; any other failure ends here and
    // leaves `rows` unset.
    aio::rethrow_if_cancelled();
  }
  if (!rows) co_return maps;
  maps.files = rows_to_summary_map(rows->files);
  maps.folders = rows_to_summary_map(rows->folders);
  co_return maps;
}

}  // namespace vilmep
