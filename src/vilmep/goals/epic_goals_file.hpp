// The goals file of an accepted epic: its text, its name in the hidden project directory, and
// the save that the epic step ends with.
//
//   fs::path file = write_epic_goals(goal_set, epic_text, {.goal_directives = {"#commit"}});
//   // .vilmep/user-auth.md: "# ===EPIC===\n\n<epic>\n\n# ===GOAL===\n- [ ] **Complete**\n\n..."
//
// The goal set is the epic planner's answer: a map with "slug" and "goals" (each goal a map with
// "text"). The file is never an existing one: the slug's name is taken when free, otherwise the
// first free "<slug>_<n>.md" from n = 1; the name is claimed exclusively, so a file that appears
// meanwhile is not replaced, and the text is written atomically. Loop thread (blocking file calls).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep {

// The longest cleaned slug, in bytes.
inline constexpr std::size_t kMaxEpicSlugBytes = 100;

// The member `key` of `item` when `item` is a map that has it, else `default_value`.
json::Json get_epic_value(const json::Json& item, std::string_view key,
                          const json::Json& default_value = nullptr);

// A goal-set value as text: a text as it is, nothing for null, Python's form for the rest.
std::string epic_value_text(const json::Json& value);

// A file-name-safe slug: the last path component of `slug` (as text; "epic-goals" when it is
// empty or missing), every run of characters other than ASCII letters, digits, ".", "_" and "-"
// replaced by "-", "." and "-" trimmed from both ends, at most kMaxEpicSlugBytes bytes;
// "epic-goals" when nothing remains.
std::string safe_epic_slug(const json::Json& slug);

struct EpicGoalsOptions {
  std::vector<std::string> epic_directives;  // appended to the epic text, one per line
  std::vector<std::string> goal_directives;  // appended to every goal text, one per line
  bool include_completion_marker = false;    // an open status line under every goal marker
};

// The text of a goals file: the EPIC section with the trimmed epic text, then one GOAL section
// per goal of the set's "goals" with its trimmed text, sections separated by an empty line, one
// final line break.
std::string format_epic_goals(const json::Json& goal_set, std::string_view epic_text,
                              const EpicGoalsOptions& options = {});

// Saves the goals file (with completion markers) under a new name in the project's hidden
// directory, created when missing; prints "\nSaved epic goals to <path>" in blue and answers
// the path. Throws std::system_error when the directory or the file cannot be made.
std::filesystem::path write_epic_goals(const json::Json& goal_set, std::string_view epic_text,
                                       std::vector<std::string> epic_directives = {},
                                       std::vector<std::string> goal_directives = {});

}  // namespace vilmep
