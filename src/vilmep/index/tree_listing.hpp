// The code-base listing that model prompts carry: the project tree with stored one-line
// summaries and, for chosen target files, their detailed stored summaries in Markdown.
//
//   std::string text = co_await tree_listing(project_files, {{"src/a.py"}}, focus, ignore);
//
// The files are narrowed by the focus and ignore patterns (none or empty: no narrowing), sorted
// by byte order and drawn as a tree; above MAX_FILES files the tree shows folders only. Each
// target file (sorted, repeats once) gets a block of its stored record, or "No summary data
// available." without one. Errors of the tree or the index read reach the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

inline constexpr std::size_t MAX_FILES = 5000;

aio::Awaitable<std::string> tree_listing(
    std::vector<std::string> file_list,
    std::optional<std::vector<std::string>> target_files = std::nullopt,
    std::optional<std::vector<std::string>> focus = std::nullopt,
    std::optional<std::vector<std::string>> ignore = std::nullopt);

// The detailed section's blocks for the given records (path -> stored record, an empty object
// for a path without one), paths in byte order.
std::string build_summaries_string(const json::Json& summaries_subset);

}  // namespace vilmep
