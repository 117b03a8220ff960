// Stored-summary reads of the folder-summary run: short summaries of files and summaries of
// folders, each by an IN list of bound parameters.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace {

// SQLite accepts 32,766 bound parameters by default; a folder with more files is read in slices.
constexpr std::size_t kMaxBoundPaths = 500;

// Both fetches turn a list of paths into a map in which a missing path means no usable row and a
// none value means no stored text. in_list_statement and text_params work as a pair: the
// placeholder count must equal the number of bound values, so both are derived from the same
// range. File paths are matched exactly as given, while folder paths are normalised before the
// query and again on the way back.
std::string in_list_statement(std::string_view head, std::size_t count) {
  std::string statement(head);
  // The head brings the opening parenthesis, so a count of 3 ends in "(?,?,?)". Neither caller
  // passes zero.
  for (std::size_t i = 0; i < count; ++i)
    statement += i == 0 ? "?" : ",?";
  statement += ")";
  return statement;
}

Params text_params(std::vector<std::string>::const_iterator first,
                   std::vector<std::string>::const_iterator last) {
  std::vector<sqlite::Value> values;
  for (auto it = first; it != last; ++it)
    values.emplace_back(*it);
  return Params(std::move(values));
}

std::optional<std::string> text_column(const Row& row, std::string_view column) {
  // A column absent from the row is treated like NULL, so callers handle a single none case.
  if (!row.has(column)) return std::nullopt;
  const sqlite::Value* value = &row[column];
  // SQLite can store a value of another type in a text column, so numbers are converted and blob
  // bytes are made valid UTF-8 instead of being refused.
  switch (value->type()) {
    case sqlite::Type::kNull:
      return std::nullopt;
    case sqlite::Type::kInteger:
      return std::to_string(value->as_int());
    case sqlite::Type::kReal:
      return fmt::format("{}", value->as_real());
    case sqlite::Type::kText:
      return value->as_text();
    case sqlite::Type::kBlob:
      return text::to_valid_utf8(std::string(value->as_blob().begin(), value->as_blob().end()));
  }
  return std::nullopt;
}

}  // namespace

aio::Awaitable<StoredSummaries> fetch_short_summaries_for_files(DB* db, std::string folder_rel,
                                                                std::vector<std::string> files) {
  StoredSummaries found;
  for (std::size_t start = 0; start < files.size(); start += kMaxBoundPaths) {
    // The last slice may be shorter: 1,200 files are read as 500, 500 and 200.
    const std::size_t end = std::min(files.size(), start + kMaxBoundPaths);
    std::string sql = in_list_statement(
        "SELECT rel_path, short_summary FROM file_summaries WHERE rel_path IN (", end - start);
    Params params = text_params(files.begin() + start, files.begin() + end);
    const std::vector<Row> rows = co_await db->fetch_all(std::move(sql), std::move(params));
    for (const Row& row : rows) {
      const std::optional<std::string> path = text_column(row, "rel_path");
      if (!path || path->empty()) continue;
      found[*path] = text_column(row, "short_summary");
    }
  }
  logging::get_logger().info("Loaded short summaries for {} files in {}", found.size(), folder_rel);
  co_return found;
}

aio::Awaitable<StoredSummaries> fetch_folder_summaries_for_rel_paths(
    DB* db, std::vector<std::string> rel_paths) {
  std::set<std::string> keys;
  for (const std::string& rel_path : rel_paths) {
    // The root has no key and is dropped here; the set also merges different spellings of one
    // folder.
    if (std::optional<std::string> key = normalize_rel_path_for_db(rel_path)) keys.insert(*key);
  }
  StoredSummaries found;
  if (keys.empty()) co_return found;
  std::vector<std::string> values;
  for (const std::string& key : keys) {
    values.push_back(key);
    // Each key is bound in two spellings, so 10 folders take 20 parameters.
    values.push_back("./" + key);
  }
  std::string sql = in_list_statement(
      "SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (", values.size());
  Params params = text_params(values.begin(), values.end());
  const std::vector<Row> rows = co_await db->fetch_all(std::move(sql), std::move(params));
  for (const Row& row : rows) {
    const std::optional<std::string> stored = text_column(row, "rel_path");
    const std::optional<std::string> key =
        stored ? normalize_rel_path_for_db(*stored) : std::nullopt;
    // Rows stored as "a/b/" and "./a/b/" both land under "a/b/", the form callers look up.
    if (key) found[*key] = text_column(row, "summary");
  }
  co_return found;
}

}  // namespace vilmep::folder_digest_internal
