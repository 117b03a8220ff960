/*
 * Finds project paths that contain the typed text and formats the chosen one. Paths are first
 * normalised into a set, which removes duplicates, and the folders are derived from that set.
 * Files and folders then pass separately through the same filter and sort, so that files come
 * before folders in the answer whatever their names.
 */
#include "vilmep/input/completions.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep {
namespace {

// The order of the steps matters: backslashes are turned first so that ".\src\a.py" is seen to
// begin with "./" and becomes "src/a.py". `rest` is a view into `out`, so `out` must stay
// unchanged until the copy is returned.
std::string normalize_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  std::string_view rest = out;
  while (rest.starts_with("./"))
    rest.remove_prefix(2);
  while (rest.starts_with('/'))
    rest.remove_prefix(1);
  return std::string(rest);
}

std::set<std::string> collect_normalized_files(const std::vector<std::string>& paths) {
  std::set<std::string> files;
  for (const std::string& path : paths) {
    std::string normalized = normalize_path(path);
    // A path such as "./" or "/" normalises to nothing and would otherwise be offered as an empty
    // candidate.
    if (!normalized.empty()) files.insert(std::move(normalized));
  }
  return files;
}

// 'a/b/c.txt' gives 'a/', 'a/b/'; empty parts count ('a//b.txt' gives 'a/', 'a//').
void derive_directory_candidates(std::string_view path, std::set<std::string>& out) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace(path.substr(0, slash + 1));
  }
}

std::vector<std::string> filter_and_sort(const std::set<std::string>& candidates,
                                         const std::string& prefix_lower) {
  // The set hands over candidates in byte order and the sort below is stable, so equal keys keep
  // that order: "README.md" stays before "readme.md".
  std::vector<std::pair<std::string, std::string>> kept;  // (matching key, candidate)
  for (const std::string& candidate : candidates) {
    std::string key = text::to_lower(candidate);
    if (key.find(prefix_lower) != std::string::npos) kept.emplace_back(std::move(key), candidate);
  }
  // Byte order of UTF-8 keys is code-point order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& entry : kept)
    out.push_back(std::move(entry.second));
  return out;
}

}  // namespace

std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::optional<std::string_view> prefix) {
  const std::string prefix_lower = text::to_lower(prefix.value_or(""));
  if (project_files.empty()) return {};
  const std::set<std::string> files = collect_normalized_files(project_files);
  if (files.empty()) return {};
  std::set<std::string> folders;
  // Folders are taken from all files, not just the matching ones, and must match by their own
  // path: for "src", "docs/src-notes.md" is a match but its folder "docs/" is not.
  for (const std::string& file : files)
    derive_directory_candidates(file, folders);
  std::vector<std::string> result = filter_and_sort(files, prefix_lower);
  std::vector<std::string> folder_matches = filter_and_sort(folders, prefix_lower);
  result.insert(result.end(), std::make_move_iterator(folder_matches.begin()),
                std::make_move_iterator(folder_matches.end()));
  return result;
}

std::string format_path_for_insertion(std::string_view path) {
  const std::u32string code_points = text::decode(path);
  // Tested on code points because a white-space character outside ASCII takes several bytes in
  // UTF-8.
  if (std::any_of(code_points.begin(), code_points.end(), text::is_space)) {
    return fmt::format("`{}`", path);
  }
  return std::string(path);
}

}  // namespace vilmep
