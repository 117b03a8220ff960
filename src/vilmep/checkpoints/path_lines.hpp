// How a list of files is shown to the user: a line per file, its name quoted as untrusted text,
// with its note; and a folder that holds many of the list's files, all with one note, as one line
// with their count, so that a build's 24 cache files are "pkg/__pycache__/ (24 files)".
//
//   std::string lines = listed_lines({{"a.py", ""}, {"b.py", " (new)"}});   // "\n  - a.py..."
//
// Pure.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vilmep {

// One line of a list of files on the screen: the file's name (quoted as untrusted text), or a
// folder's with how many of the list's files it holds; and the note that follows it.
struct PathLine {
  std::string shown;
  std::string note;
  bool operator==(const PathLine&) const = default;
};

// A folder holding more than this many files of a list, all with one note, is one line.
inline constexpr std::size_t kFilesListedPerFolder = 5;

// The lines of `entries` (each a path and its note, in path order): the files of a folder below
// the root that holds more than kFilesListedPerFolder of them with one note become one line,
// "<folder>/ (<n> files)", where the first of them stood; but those of a folder in `apart` (one
// that holds other entries too, where a line naming the folder would be taken for all of it)
// stay a line each.
std::vector<PathLine> path_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const std::set<std::string>& apart = {});

// The path_lines of `entries`, each as "\n  - <shown><note>".
std::string listed_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                         const std::set<std::string>& apart = {});

// listed_lines of `paths`, without notes.
std::string listed_lines(const std::vector<std::string>& paths);

}  // namespace vilmep
