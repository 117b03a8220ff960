// Path pattern filters: tests of project paths against gitignore-style pattern lists.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/gitignore/gitignore.hpp"
#include "base/text/path.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

// Brings a path to the form the patterns are matched against: `src\lib\` becomes `src/lib/`. The
// trailing separator is noted first and put back at the end, because a gitignore pattern such as
// `lib/` matches folders only and the slash is what marks a folder.
std::string normalize_pattern_path(std::string_view filepath) {
  const bool folder = filepath.ends_with('/') || filepath.ends_with('\\');
  std::string posix(filepath);
  std::replace(posix.begin(), posix.end(), '\\', '/');
  posix = text::pure_posix_path(posix);
  if (folder && !posix.ends_with('/')) posix += '/';
  return posix;
}

gitignore::Matcher compile_file_patterns(const Patterns& patterns) {
  return gitignore::Matcher(patterns);
}

bool matches_compiled_pattern(std::string_view filepath, const gitignore::Matcher& spec) {
  return spec.matches(normalize_pattern_path(filepath));
}

// Compiles the patterns anew on each call; to test many paths, compile once and use
// matches_compiled_pattern, as filter_file_patterns does.
bool match_file_pattern(std::string_view filepath, const Patterns& patterns) {
  return matches_compiled_pattern(filepath, compile_file_patterns(patterns));
}

bool should_include(std::string_view filepath, const Patterns& include_patterns) {
  return match_file_pattern(filepath, include_patterns);
}

bool should_ignore(std::string_view filepath, const Patterns& ignore_patterns) {
  return match_file_pattern(filepath, ignore_patterns);
}

// Keeps the input order and any duplicates. An absent list applies no test, while an include list
// that is present but empty matches nothing and so drops every path. A path that matches both
// lists is dropped.
std::vector<std::string> filter_file_patterns(const std::vector<std::string>& paths,
                                              const std::optional<Patterns>& include_patterns,
                                              const std::optional<Patterns>& ignore_patterns) {
  std::optional<gitignore::Matcher> include;
  std::optional<gitignore::Matcher> ignore;
  if (include_patterns) include = compile_file_patterns(*include_patterns);
  if (ignore_patterns) ignore = compile_file_patterns(*ignore_patterns);
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    if (include && !matches_compiled_pattern(path, *include)) continue;
    if (ignore && matches_compiled_pattern(path, *ignore)) continue;
    kept.push_back(path);
  }
  return kept;
}

// An absent focus becomes "**", which selects everything; a focus that is present but empty is
// passed on as it is and selects nothing.
std::vector<std::string> focus_selections(const std::vector<std::string>& selections,
                                          const std::optional<Patterns>& focus,
                                          const std::optional<Patterns>& ignore) {
  return filter_file_patterns(selections, focus.value_or(Patterns{"**"}),
                              ignore.value_or(Patterns{}));
}

// Compares the strings exactly, without normalising: "./a.cpp" is dropped when the project lists
// "a.cpp". Duplicates in `files` survive.
std::vector<std::string> remove_invalid_files(const std::vector<std::string>& files,
                                              const std::vector<std::string>& project_files) {
  const std::unordered_set<std::string_view> known(project_files.begin(), project_files.end());
  std::vector<std::string> kept;
  for (const std::string& file : files) {
    if (known.contains(file)) kept.push_back(file);
  }
  return kept;
}

// Needs a workflow state whose issue is set, since its focus and ignore lists are read from there.
// Unknown paths and duplicates go first, so the patterns are tested once per remaining path.
std::vector<std::string> filter_selections(const std::vector<std::string>& selections) {
  const std::vector<std::string> valid =
      dedupe_preserve_order(remove_invalid_files(selections, get_project_state().project_files));
  const UserLists& lists = get_workflow_state().issue->user_lists;
  return focus_selections(valid, lists.focus, lists.ignore);
}

// The first occurrence keeps its place: b, a, b gives b, a. The views in `seen` point into
// `paths`, which does not change here, and not into `unique`, whose strings move when it grows.
std::vector<std::string> dedupe_preserve_order(const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> unique;
  for (const std::string& path : paths) {
    if (seen.insert(path).second) unique.push_back(path);
  }
  return unique;
}

}  // namespace vilmep
