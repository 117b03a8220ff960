#include "vilmep/write_record/path_lines.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

namespace vilmep {
namespace {

// The deepest folders a long list is folded into, counted from the root.
constexpr std::size_t kDeepestFold = 16;

// The folder a file is counted in: its own (at depth 0, or when it lies no deeper), else the one
// `depth` names below the root that holds it; "" for a file at the root.
std::string folder_of(const std::string& path, std::size_t depth) {
  const std::size_t own = path.rfind('/');
  if (own == std::string::npos) return {};
  if (depth == 0) return path.substr(0, own);
  std::size_t end = 0;
  for (std::size_t names = 0; names < depth; ++names) {
    end = path.find('/', names == 0 ? 0 : end + 1);
    if (end == std::string::npos || end >= own) return path.substr(0, own);
  }
  return path.substr(0, end);
}

// Whether `folder` is one of `apart` or holds one of them.
bool holds_apart(const std::string& folder, const std::set<std::string>& apart) {
  for (auto it = apart.lower_bound(folder); it != apart.end(); ++it) {
    if (*it == folder) return true;
    if (!it->starts_with(folder)) break;
    if ((*it)[folder.size()] == '/') return true;
  }
  return false;
}

// The lines of `entries` with files counted in their folder_of at `depth`.
std::vector<PathLine> lines_at(const std::vector<std::pair<std::string, std::string>>& entries,
                               std::size_t depth, const std::set<std::string>& apart) {
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const auto& [path, note] : entries)
    ++counts[{folder_of(path, depth), note}];
  std::vector<PathLine> lines;
  std::set<std::pair<std::string, std::string>> grouped;
  for (const auto& [path, note] : entries) {
    std::pair<std::string, std::string> key{folder_of(path, depth), note};
    const std::size_t count = counts[key];
    if (key.first.empty() || count <= kFilesListedPerFolder || holds_apart(key.first, apart)) {
      lines.push_back({listed_name(path), note, 1});
      continue;
    }
    if (!grouped.insert(key).second) continue;
    lines.push_back(
        {listed_name(key.first + "/") + " (" + std::to_string(count) + " files)", note, count});
  }
  return lines;
}

}  // namespace

std::string listed_name(std::string_view path) {
  const std::string quoted = text::quote_unprintable_name(path);
  if (path.find(' ') == std::string_view::npos) return quoted;
  std::string shown;
  bool after_space = false;
  for (const char c : quoted == path ? text::py_repr(path) : quoted) {
    shown += c == ' ' && after_space ? std::string("\\x20") : std::string(1, c);
    after_space = c == ' ';
  }
  return shown;
}

std::vector<PathLine> path_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                                 std::size_t most, const std::set<std::string>& apart) {
  std::size_t deepest = 0;
  for (const auto& [path, note] : entries)
    deepest = std::max<std::size_t>(deepest, std::count(path.begin(), path.end(), '/'));
  deepest = std::min(deepest, kDeepestFold);
  std::vector<PathLine> lines = lines_at(entries, 0, apart);
  for (std::size_t depth = deepest; lines.size() > most && depth > 0; --depth)
    lines = lines_at(entries, depth, apart);
  return lines;
}

std::string listed_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                         std::size_t most, const std::set<std::string>& apart) {
  std::string text;
  std::size_t past = 0;
  const std::vector<PathLine> lines = path_lines(entries, most, apart);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < most) {
      text += "\n  - " + lines[i].shown + lines[i].note;
    } else {
      past += lines[i].files;
    }
  }
  if (past > 0) text += fmt::format("\n  and {} more", past);
  return text;
}

std::string listed_lines(const std::vector<std::string>& paths, std::size_t most) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths)
    entries.emplace_back(path, "");
  return listed_lines(entries, most);
}

}  // namespace vilmep
