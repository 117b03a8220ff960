// Completion candidates for a project path typed after "@" in the input box, and the form in
// which a chosen path is inserted. Stateless; any thread.
//
//   get_repo_path_candidates({"src/app.py", "docs/src-notes.md"}, "src")
//       == {"docs/src-notes.md", "src/app.py", "src/"}
//   format_path_for_insertion("My Notes/a.md") == "`My Notes/a.md`"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep {

// The files whose lower-cased path contains the lower-cased `prefix` anywhere, sorted by their
// lower-cased form, then the ancestor folders ("a/", "a/b/") that match, sorted the same way.
// Paths are normalised first: "\" becomes "/", leading "./" and then leading "/" are removed;
// empty results are dropped and duplicates removed. An absent prefix counts as empty.
std::vector<std::string> get_repo_path_candidates(const std::vector<std::string>& project_files,
                                                  std::optional<std::string_view> prefix);

// `path` between backticks when it holds a white-space character, else unchanged.
std::string format_path_for_insertion(std::string_view path);

}  // namespace vilmep
