// Completion marks of the goal sequencer: ticks finished goals off in their goals file.
#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/named_file.hpp"
#include "vilmep/session/paths.hpp"

namespace vilmep {

namespace {

logging::Logger& goal_sequencer_completion_log() {
  return logging::get_logger("vilmep.goal_sequencer");
}

// One line of a goals file and the break that ends it ("" for a last line without one).
struct FileLine {
  std::string content;
  std::string ending;
  // Comparing whole line lists is how the callers find out that nothing changed and the file need
  // not be rewritten.
  bool operator==(const FileLine&) const = default;
};

// The breaks that divide a goals file into lines, as str.splitlines() knows them ("\r\n" first).
constexpr std::array<std::string_view, 11> kLineBreaks = {
    "\r\n", "\n",   "\r",       "\v",           "\f",          "\x1c",
    "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};

// The first match wins, so "\r\n" has to be tried before "\n": otherwise "a\r\n" would leave a
// stray "\r" in the content. The result points into the constant table, not into the line, and so
// stays valid when the line is changed.
std::string_view line_ending(std::string_view line) {
  for (const std::string_view brk : kLineBreaks) {
    if (line.size() >= brk.size() && line.substr(line.size() - brk.size()) == brk) return brk;
  }
  return {};
}

// Splits without losing a byte: joining content and ending of each line in order gives the text
// back, mixed line breaks included.
std::vector<FileLine> split_file_lines(std::string_view text) {
  std::vector<FileLine> lines;
  for (std::string& line : text::splitlines(text, /*keepends=*/true)) {
    // For "ab\r\n" this is 4 - 2 = 2. The ending has to be copied out before the erase cuts the
    // line down to its content.
    const std::size_t text_size = line.size() - line_ending(line).size();
    std::string ending = line.substr(text_size);
    line.erase(text_size);
    lines.push_back({std::move(line), std::move(ending)});
  }
  return lines;
}

std::string join_file_lines(const std::vector<FileLine>& lines) {
  std::string text;
  for (const FileLine& line : lines)
    text += line.content + line.ending;
  return text;
}

// Ordinals count goal markers only, from 0; markers of another kind are passed over without
// counting. With the markers goal, other, goal, ordinal 1 is the third marker. The result is an
// index into the lines as they are now, so it goes stale once a line is inserted above it.
std::optional<std::size_t> find_goal_marker(const std::vector<FileLine>& lines,
                                            int source_goal_ordinal) {
  std::vector<std::string_view> views;
  views.reserve(lines.size());
  for (const FileLine& line : lines)
    views.push_back(line.content);
  int counter = 0;
  for (const GoalMarker& marker : find_goal_markers(views)) {
    if (marker.kind != GoalMarkerKind::kGoal) continue;
    if (counter == source_goal_ordinal) return marker.line;
    ++counter;
  }
  return std::nullopt;
}

// The goal's tickable status line: its first non-blank line after the marker, when tickable.
std::optional<std::size_t> find_status_line(const std::vector<FileLine>& lines,
                                            std::size_t marker_index) {
  for (std::size_t i = marker_index + 1; i < lines.size(); ++i) {
    if (is_blank_line(lines[i].content)) continue;
    if (match_completion_marker(lines[i].content)) return i;
    // The first line with text decides. A completion mark further down belongs to the goal's own
    // text and must not be ticked.
    return std::nullopt;
  }
  return std::nullopt;
}

// The break of the first line that ends in "\r\n", "\n" or "\r"; "\n" when none does.
std::string preferred_line_ending(const std::vector<FileLine>& lines) {
  for (const FileLine& line : lines) {
    if (line.ending == "\r\n" || line.ending == "\n" || line.ending == "\r") return line.ending;
  }
  return "\n";
}

void insert_status_line(std::vector<FileLine>& lines, std::size_t marker_index) {
  // Copied before the marker line may be given a break. When the marker is the last line and has
  // none, it gets the file's usual break and the new line takes over the empty one: in a "\r\n"
  // file, the marker is then followed by "\r\n" and the status line, and the file still ends
  // without a break.
  const std::string ending = lines[marker_index].ending;
  if (ending.empty()) lines[marker_index].ending = preferred_line_ending(lines);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(marker_index) + 1,
               FileLine{std::string(kCanonicalCompletionLine), ending});
}

void update_goal_status(std::vector<FileLine>& lines, int source_goal_ordinal) {
  const std::optional<std::size_t> marker = find_goal_marker(lines, source_goal_ordinal);
  if (!marker) return;
  const std::optional<std::size_t> status = find_status_line(lines, *marker);
  if (!status) {
    insert_status_line(lines, *marker);
    return;
  }
  const std::optional<char> mark = match_completion_marker(lines[*status].content);
  // A goal already ticked keeps its line as written, even with a small x, so the lines compare
  // equal and cause no write.
  if (mark == 'x' || mark == 'X') return;
  // Only the content is replaced; the line keeps its own ending.
  lines[*status].content = std::string(kCanonicalCompletionLine);
}

// A change must not defeat a read-only file: the rename of an atomic write would. Answers whether
// the file was written.
bool write_completion_file(const std::filesystem::path& file_path,
                           const std::vector<FileLine>& lines) {
  try {
    if (::access(file_path.c_str(), W_OK) != 0) {
      // Thrown so that a refused file takes the same way as a failed write: a warning and false.
      // The errno value is read straight after the call that set it.
      throw std::system_error(errno, std::generic_category(), file_path.string());
    }
    // A file of the project is replaced from the project root through no link.
    if (const std::optional<ProjectFile> file = inside_project(file_path)) {
      file->write_atomic(join_file_lines(lines), /*create_folders=*/false);
    } else {
      files::write_atomic(file_path, join_file_lines(lines));
    }
    return true;
  } catch (const std::system_error& e) {
    goal_sequencer_completion_log().warning("Unable to write completion file {}: {}",
                                            file_path.string(), e.what());
    return false;
  } catch (const OutsideProjectRootError& e) {
    goal_sequencer_completion_log().warning("Unable to write completion file {}: {}",
                                            file_path.string(), e.what());
    return false;
  }
}

}  // namespace

// The value is compared in 64 bits before it is narrowed, so 4294967296 gives the fallback instead
// of wrapping round to 0; -1, a fraction or a string gives the fallback too.
int get_goal_source_ordinal(const json::Json& goal, int fallback_ordinal) {
  if (!goal.is_object()) return fallback_ordinal;
  const auto it = goal.find(kSourceOrdinalKey);
  if (it == goal.end()) return fallback_ordinal;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t{INT32_MAX}) {
    return static_cast<int>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= INT32_MAX) {
    return static_cast<int>(it->get<std::int64_t>());
  }
  return fallback_ordinal;
}

std::vector<int> get_completed_goal_ordinals(const json::Json& goal_set) {
  std::vector<int> ordinals;
  const auto goals = goal_set.find("goals");
  if (goals == goal_set.end() || !goals->is_array()) return ordinals;
  for (std::size_t i = 0; i < goals->size(); ++i) {
    const json::Json& goal = (*goals)[i];
    // The object test comes first because a lookup by key needs an object. Only the JSON value
    // true counts, not the string "true".
    const bool complete = goal.is_object() && goal.value("complete", json::Json(false)) == true;
    // A completed goal at position 1 adds its stored ordinal, say 4, or 1 when it has none.
    if (complete) ordinals.push_back(get_goal_source_ordinal(goal, static_cast<int>(i)));
  }
  return ordinals;
}

namespace {

// The file's lines, or none after the warning.
std::optional<std::vector<FileLine>> read_completion_file(const std::filesystem::path& filename,
                                                          std::string* text) {
  const auto warn = [&](const std::exception& e) {
    goal_sequencer_completion_log().warning("Unable to read completion file {}: {}",
                                            filename.string(), e.what());
  };
  // The raw text is handed out beside the lines so that a caller can parse the very text they were
  // split from, without a second read that might see a changed file.
  try {
    *text = read_goals_file_text(filename);
    return split_file_lines(*text);
  } catch (const std::runtime_error& e) {  // unreadable, no regular file, or a link met
    warn(e);
  } catch (const std::invalid_argument& e) {
    warn(e);
  }
  return std::nullopt;
}

}  // namespace

void update_completion_file(const std::filesystem::path& filename,
                            const std::vector<int>& source_goal_ordinals) {
  if (source_goal_ordinals.empty()) return;
  std::string text;
  const std::optional<std::vector<FileLine>> lines = read_completion_file(filename, &text);
  if (!lines) return;
  std::vector<FileLine> updated = *lines;
  // The set drops duplicates and sorts downwards: 0, 2, 2 is worked through as 2, 0. A line
  // inserted for a later goal then leaves the positions of the earlier ones alone.
  const std::set<int, std::greater<>> ordinals(source_goal_ordinals.begin(),
                                               source_goal_ordinals.end());
  for (const int ordinal : ordinals)
    update_goal_status(updated, ordinal);
  if (updated == *lines) return;
  write_completion_file(filename, updated);
}

// Reads the file once and uses that text twice: parsed, to find the goal and its ordinal, and
// split into lines, to change its status line. Both views must come from the same text, or the
// ordinal could point at another goal.
bool tick_goal_by_text(const std::filesystem::path& filename, std::string_view goal_text) {
  std::string text;
  const std::optional<std::vector<FileLine>> lines = read_completion_file(filename, &text);
  if (!lines) return false;
  json::Json goal_set;
  try {
    goal_set = parse_goals_text(text);
  } catch (const GoalValidationError& e) {
    goal_sequencer_completion_log().warning("Unable to read completion file {}: {}",
                                            filename.string(), e.what());
    return false;
  }
  const json::Json& goals = goal_set.at("goals");
  for (std::size_t i = 0; i < goals.size(); ++i) {
    // Ticked goals are passed over even when their text matches, so of two goals with the same
    // text the first call ticks the first and the next call the second. The lookups rely on the
    // parser giving each goal both keys.
    if (goals[i].at("complete") == true ||
        goals[i].at("text").get_ref<const std::string&>() != goal_text)
      continue;
    std::vector<FileLine> updated = *lines;
    // The list position stands in when the parsed goal carries no usable source ordinal.
    update_goal_status(updated, get_goal_source_ordinal(goals[i], static_cast<int>(i)));
    if (updated == *lines) return true;
    return write_completion_file(filename, updated);
  }
  return true;  // no open goal holds the text any more: nothing is left to tick
}

}  // namespace vilmep
