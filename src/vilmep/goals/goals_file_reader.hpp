// Goals files: the Markdown form of an epic and its goals, read into a goal set and checked.
//
//   json::Json goal_set = goals_file_reader(".vilmep/user-auth.md");
//   // {"goals": [{"text": "Add login", "complete": false, "_source_ordinal": 0}], "epic": "..."}
//
// A goals file is divided into lines the way Python's str.splitlines() divides text. Marker
// lines ("# ===GOAL===", "# ===EPIC===", any number of "=", optional "#", any letter case) open
// sections; the first non-blank line of a goal section may be a status line
// ("- [ ] **Complete**" open, "- [x] **Complete**" done). Each goal marker line has a source
// ordinal, its position among the goal marker lines, which the completion marks of the goal
// sequencer use to find the goal again. A byte-order mark at the start of the file is passed over
// when marker lines are recognised, so it never hides the first marker.
//
// The line matchers and the marker search are shared with the goal sequencer's completion marks,
// so that both count markers alike. Everything here is a plain function without state; it may
// run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep {

// An invalid goals file or goal set; the message says which goal and what is wrong, and `line`
// where in the file (counted from 1), when the fault was found in a file's text.
class GoalValidationError : public std::invalid_argument {
 public:
  explicit GoalValidationError(const std::string& message,
                               std::optional<std::size_t> line = std::nullopt)
      : std::invalid_argument(message), line_(line) {}

  std::optional<std::size_t> line() const { return line_; }

 private:
  std::optional<std::size_t> line_;
};

enum class GoalMarkerKind { kGoal, kEpic };

// The kind of a marker line: optional whitespace, optionally "#" and whitespace, one or more
// "=", whitespace, GOAL or EPIC in any letter case, whitespace, one or more "=", whitespace.
// `line` holds no line break.
std::optional<GoalMarkerKind> match_goal_marker(std::string_view line);

// The value of a status line as the reader sees it: "-", "[", the value (everything up to the
// first "]", without the whitespace that opens it), "]", whitespace, "**complete**" in any
// letter case, each with optional whitespace around. None when `line` is not one.
std::optional<std::string> match_completion_metadata(std::string_view line);

// The mark of a tickable status line: ' ' for an open goal, 'x' or 'X' for a ticked one. Only
// brackets holding one space or one "x" (whitespace around it allowed) are tickable; "[]" is not.
std::optional<char> match_completion_marker(std::string_view line);

// A line that is empty or holds whitespace only (Unicode whitespace).
bool is_blank_line(std::string_view line);

struct GoalMarker {
  std::size_t line = 0;  // index in the line list
  GoalMarkerKind kind = GoalMarkerKind::kGoal;
};

// Every marker line of `lines` (lines without their breaks), in file order. A byte-order mark
// that opens the first line is passed over.
std::vector<GoalMarker> find_goal_markers(const std::vector<std::string_view>& lines);

// The whole file decoded strictly as UTF-8, a byte-order mark kept. Throws std::system_error when
// it cannot be read, std::runtime_error when it is no regular file (read_named_file), and
// std::invalid_argument, naming the byte offset, when it is not UTF-8. With `pipes`, a pipe is read
// too (read_named_file), its wait given up when `stop` is requested.
std::string read_goals_file_text(const std::filesystem::path& path, bool pipes = false,
                                 std::stop_token stop = {});

// Reads, parses and checks the goals file at `file_path` (relative to the current directory).
// Throws GoalValidationError for a status value other than blank or "x"; the errors of
// read_goals_file_text reach the caller unchanged.
json::Json goals_file_reader(const std::filesystem::path& file_path);

// The goal set of a goals file's text.
json::Json parse_goals_text(std::string_view text);

// Checks `goal_set` in place and answers it: a map with a "goals" list of maps, each with a
// non-blank text "text" and a boolean "complete" (added as false where missing). Throws
// GoalValidationError at the first failed check.
json::Json& validate_goal_set(json::Json& goal_set);

}  // namespace vilmep
