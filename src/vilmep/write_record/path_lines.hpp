// How a list of files is shown to the user and the model: a line per file, its name quoted as
// untrusted text, with its note; a folder that holds many of the list's files, all with one note,
// as one line with their count, so that a build's 24 cache files are "pkg/__pycache__/ (24
// files)"; and a list too long for that, folded into ever higher folders until it fits, so that
// 9,662 files a command wrote below node_modules are a few lines, not fifty and "and 9612 more".
//
//   std::string lines = listed_lines({{"a.py", ""}, {"b.py", " (new)"}});   // "\n  - a.py..."
//
// Every list of files the program shows is made here. Pure.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vilmep {

// One line of a list of files on the screen: the file's name (listed_name), or a
// folder's with how many of the list's files it holds; and the note that follows it.
struct PathLine {
  std::string shown;
  std::string note;
  std::size_t files = 1;  // how many of the list's files the line stands for
  bool operator==(const PathLine&) const = default;
};

// A folder holding more than this many files of a list, all with one note, is one line.
inline constexpr std::size_t kFilesListedPerFolder = 5;

// The most lines a list shows; the files past them are counted, "and 12 more".
inline constexpr std::size_t kPathLinesShown = 50;

// `path` as a list shows it, on one line and never to be taken for anything else: as it is when
// it is plain, else quoted (text::quote_unprintable_name); a path holding a space is quoted too,
// each space after the first of a run written as \x20, so that no name looks like a line of its
// own or like the end of the list however the terminal wraps it.
std::string listed_name(std::string_view path);

// The lines of `entries` (each a path and its note, in path order): the files of a folder below
// the root that holds more than kFilesListedPerFolder of them with one note become one line,
// "<folder>/ (<n> files)", where the first of them stood. When that leaves more than `most`
// lines, files are counted in the folder `depth` names below the root that holds them (the
// deepest depth whose lines fit), files above that depth in their own folder. A folder in
// `apart`, or one that holds a folder in `apart` (one that holds other entries too, where a line
// naming the folder would be taken for all of it), is never one line: its files stay a line each.
std::vector<PathLine> path_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                                 std::size_t most = kPathLinesShown,
                                 const std::set<std::string>& apart = {});

// The first `most` path_lines of `entries`, each as "\n  - <shown><note>", then, for files
// past them, "\n  and <n> more".
std::string listed_lines(const std::vector<std::pair<std::string, std::string>>& entries,
                         std::size_t most = kPathLinesShown,
                         const std::set<std::string>& apart = {});

// listed_lines of `paths`, without notes.
std::string listed_lines(const std::vector<std::string>& paths, std::size_t most = kPathLinesShown);

}  // namespace vilmep
