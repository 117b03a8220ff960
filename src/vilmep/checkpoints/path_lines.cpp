/*
 * Two passes over the entries: the first counts the files that share a folder and a note, the
 * second writes lines in input order and folds a large group where its first file stood. Both
 * forms of listed_lines go through path_lines.
 */
#include "vilmep/checkpoints/path_lines.hpp"

#include <map>
#include <set>

#include "base/text/terminal.hpp"

namespace vilmep {

std::vector<PathLine> path_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const std::set<std::string>& apart) {
  const auto folder_of = [](const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Only the direct parent counts: "a/b/c.py" gives "a/b", not "a". A path without a slash gives
    // an empty string, and such files are never folded.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const auto& [path, note] : entries)
    ++counts[{folder_of(path), note}];
  std::vector<PathLine> lines;
  std::set<std::pair<std::string, std::string>> grouped;
  for (const auto& [path, note] : entries) {
    std::pair<std::string, std::string> key{folder_of(path), note};
    const std::size_t count = counts[key];
    // Five files with one note stay five lines; with six, count is 6 and they fold.
    if (key.first.empty() || count <= kFilesListedPerFolder || apart.contains(key.first)) {
      lines.push_back({text::quote_unprintable_name(path), note});
      continue;
    }
    // The first file of a group writes the folder line; later ones fail to insert and are skipped.
    if (!grouped.insert(key).second) continue;
    lines.push_back(
        {text::quote_unprintable_name(key.first + "/") + " (" + std::to_string(count) + " files)",
         note});
  }
  return lines;
}

std::string listed_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                         const std::set<std::string>& apart) {
  std::string lines;
  for (const PathLine& line : path_lines(entries, apart))
    lines += "\n  - " + line.shown + line.note;
  return lines;
}

std::string listed_lines(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths)
    entries.emplace_back(path, "");
  return listed_lines(entries);
}

}  // namespace vilmep
