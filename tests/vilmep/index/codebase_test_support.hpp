// Shared pieces of the codebase model's tests: a code-base index database with chosen rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/sqlite/value.hpp"

namespace codebase_test {

// One stored summary: the row's rel_path and its summary column (any SQLite value).
struct SummaryRow {
  std::string rel_path;
  sqlite::Value summary;
};

// Creates <root>/.vilmep/codebase_index.sqlite with the two summary tables (their summary
// columns accept NULL) holding `files` (short_summary) and `folders` (summary).
aio::Awaitable<void> write_index(std::filesystem::path root, std::vector<SummaryRow> files,
                                 std::vector<SummaryRow> folders);

}  // namespace codebase_test
