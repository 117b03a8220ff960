// The project paths of a command's write report as its readers take them apart: the last name of
// a path, and whether a path lies below a folder or below any of a set of folders. Shared by the
// plan of the writes, the comparison of rewritten files and the clean-up of dead runs.
//
//   name_of("src/a.py");                 // "a.py"
//   is_below("src/a.py", "src");         // true
//   below_any(renamed, "src/lib/a.py");  // whether "src/lib" or "src" is among `renamed`
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vilmep {

// The last name of `path`.
inline std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether `path` lies below `folder` ("a/b" below "a").
inline bool is_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether a folder above `path` is one of `folders`: each folder above is looked up, so that a
// report of many such folders costs no more per entry than one.
inline bool below_any(const std::set<std::string, std::less<>>& folders, std::string_view path) {
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace vilmep
