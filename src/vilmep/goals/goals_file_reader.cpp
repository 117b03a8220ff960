#include "vilmep/goals/goals_file_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/json/py_repr.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/session/named_file.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads one line from left to right, the way the line patterns are written.
class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : line_(line) {}

  bool at_end() const { return pos_ >= line_.size(); }

  // Passes over whitespace; answers how many characters it passed.
  std::size_t skip_space() {
    std::size_t count = 0;
    while (!at_end()) {
      const text::Decoded d = text::decode_next(line_, pos_);
      if (!d.valid || !text::is_space(d.cp)) break;
      pos_ += d.length;
      ++count;
    }
    return count;
  }

  bool eat(char c) {
    if (at_end() || line_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::size_t eat_run(char c) {
    std::size_t count = 0;
    while (eat(c))
      ++count;
    return count;
  }

  // `word` (ASCII, upper case or punctuation) in any letter case.
  bool eat_caseless(std::string_view word) {
    if (line_.size() - pos_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      char c = line_[pos_ + i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    pos_ += word.size();
    return true;
  }

  // The text up to the next `c`, which is passed over; none when there is no `c`.
  std::optional<std::string_view> eat_until(char c) {
    const std::size_t end = line_.find(c, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view taken = line_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return taken;
  }

 private:
  std::string_view line_;
  std::size_t pos_ = 0;
};

// The bracket content of a status line ("-", "[", content, "]", whitespace, "**complete**"),
// from just after "[" to the first "]"; none when the line has another shape.
std::optional<std::string_view> status_bracket_content(std::string_view line) {
  LineCursor cursor(line);
  cursor.skip_space();
  if (!cursor.eat('-')) return std::nullopt;
  cursor.skip_space();
  if (!cursor.eat('[')) return std::nullopt;
  const std::optional<std::string_view> content = cursor.eat_until(']');
  if (!content) return std::nullopt;
  if (cursor.skip_space() == 0) return std::nullopt;
  if (!cursor.eat_caseless("**COMPLETE**")) return std::nullopt;
  cursor.skip_space();
  if (!cursor.at_end()) return std::nullopt;
  return content;
}

// The lines without leading and trailing blank lines, joined with "\n".
std::string strip_blank_lines(const std::vector<std::string_view>& lines, std::size_t begin,
                              std::size_t end) {
  while (begin < end && is_blank_line(lines[begin]))
    ++begin;
  while (end > begin && is_blank_line(lines[end - 1]))
    --end;
  std::string joined;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// The goal of the section lines [begin, end), numbered `goal_number`; none when it holds no text.
std::optional<json::Json> parse_goal_section(const std::vector<std::string_view>& lines,
                                             std::size_t begin, std::size_t end,
                                             std::size_t goal_number) {
  std::size_t first = begin;
  while (first < end && is_blank_line(lines[first]))
    ++first;
  bool complete = false;
  std::vector<std::string_view> remaining(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                          lines.begin() + static_cast<std::ptrdiff_t>(end));
  if (first < end) {
    if (const std::optional<std::string> value = match_completion_metadata(lines[first])) {
      const std::string status = text::to_lower(text::strip(*value));
      if (!status.empty() && status != "x") {
        throw GoalValidationError(fmt::format("goal {} has invalid completion value {}; "
                                              "expected blank or 'x'",
                                              goal_number, text::py_repr(*value)),
                                  first + 1);
      }
      complete = status == "x";
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(first - begin));
    }
  }
  std::string goal_text = strip_blank_lines(remaining, 0, remaining.size());
  if (text::strip(goal_text).empty()) return std::nullopt;
  return json::Json{{"text", std::move(goal_text)}, {"complete", complete}};
}

std::optional<std::string> extract_epic_text(const std::vector<std::string_view>& lines,
                                             const std::vector<GoalMarker>& markers) {
  std::optional<std::size_t> epic_line;
  for (const GoalMarker& marker : markers) {
    if (marker.kind == GoalMarkerKind::kEpic) epic_line = marker.line;
  }
  if (!epic_line) return std::nullopt;
  std::size_t end = lines.size();
  for (const GoalMarker& marker : markers) {
    if (marker.kind == GoalMarkerKind::kGoal && marker.line > *epic_line) {
      end = marker.line;
      break;
    }
  }
  std::string epic = strip_blank_lines(lines, *epic_line + 1, end);
  if (epic.empty()) return std::nullopt;
  return epic;
}

void validate_goal(json::Json& goal, std::size_t number) {
  if (!goal.is_object())
    throw GoalValidationError(fmt::format("goal {} must be a dictionary", number));
  const auto text_it = goal.find("text");
  if (text_it == goal.end()) {
    throw GoalValidationError(fmt::format("goal {} is missing a 'text' field", number));
  }
  if (!text_it->is_string()) {
    throw GoalValidationError(fmt::format("goal {} 'text' must be a string", number));
  }
  if (text::strip(text_it->get_ref<const std::string&>()).empty()) {
    throw GoalValidationError(fmt::format("goal {} 'text' must not be blank", number));
  }
  if (!goal.contains("complete")) goal["complete"] = false;
  const json::Json& complete = goal["complete"];
  if (!complete.is_boolean()) {
    throw GoalValidationError(
        fmt::format("goal {} has invalid 'complete' value {}; expected a "
                    "boolean",
                    number, json::py_repr(complete)));
  }
}

}  // namespace

std::optional<GoalMarkerKind> match_goal_marker(std::string_view line) {
  LineCursor cursor(line);
  cursor.skip_space();
  if (cursor.eat('#')) cursor.skip_space();
  if (cursor.eat_run('=') == 0) return std::nullopt;
  cursor.skip_space();
  GoalMarkerKind kind = GoalMarkerKind::kGoal;
  if (cursor.eat_caseless("EPIC")) {
    kind = GoalMarkerKind::kEpic;
  } else if (!cursor.eat_caseless("GOAL")) {
    return std::nullopt;
  }
  cursor.skip_space();
  if (cursor.eat_run('=') == 0) return std::nullopt;
  cursor.skip_space();
  if (!cursor.at_end()) return std::nullopt;
  return kind;
}

std::optional<std::string> match_completion_metadata(std::string_view line) {
  const std::optional<std::string_view> content = status_bracket_content(line);
  if (!content) return std::nullopt;
  return text::lstrip(*content);
}

std::optional<char> match_completion_marker(std::string_view line) {
  const std::optional<std::string_view> content = status_bracket_content(line);
  if (!content) return std::nullopt;
  const std::string mark = text::strip(*content);
  if (mark == "x" || mark == "X") return mark[0];
  if (mark.empty() && content->find(' ') != std::string_view::npos) return ' ';
  return std::nullopt;
}

bool is_blank_line(std::string_view line) {
  return text::lstrip(line).empty();
}

std::vector<GoalMarker> find_goal_markers(const std::vector<std::string_view>& lines) {
  std::vector<GoalMarker> markers;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i == 0 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      line.remove_prefix(kByteOrderMark.size());
    }
    if (const std::optional<GoalMarkerKind> kind = match_goal_marker(line)) {
      markers.push_back({i, *kind});
    }
  }
  return markers;
}

std::string read_goals_file_text(const std::filesystem::path& path, bool pipes,
                                 std::stop_token stop) {
  std::string bytes = read_named_file(path, kMaxSettingsFileBytes, pipes, std::move(stop));
  for (std::size_t pos = 0; pos < bytes.size();) {
    const text::Decoded d = text::decode_next(bytes, pos);
    if (!d.valid) {
      throw std::invalid_argument(fmt::format("{} is not valid UTF-8 (byte offset {})",
                                              shortened_name(path.string()), pos));
    }
    pos += d.length;
  }
  return bytes;
}

json::Json goals_file_reader(const std::filesystem::path& file_path) {
  return parse_goals_text(read_goals_file_text(file_path));
}

json::Json parse_goals_text(std::string_view text) {
  const std::vector<std::string> owned = text::splitlines(text);
  const std::vector<std::string_view> lines(owned.begin(), owned.end());
  const std::vector<GoalMarker> markers = find_goal_markers(lines);

  json::Json goals = json::Json::array();
  int ordinal = 0;
  for (std::size_t p = 0; p < markers.size(); ++p) {
    if (markers[p].kind == GoalMarkerKind::kEpic) continue;
    const std::size_t end = p + 1 < markers.size() ? markers[p + 1].line : lines.size();
    std::optional<json::Json> goal =
        parse_goal_section(lines, markers[p].line + 1, end, goals.size() + 1);
    if (goal) {
      (*goal)["_source_ordinal"] = ordinal;
      goals.push_back(std::move(*goal));
    }
    ++ordinal;
  }
  json::Json goal_set = {{"goals", std::move(goals)}};
  if (std::optional<std::string> epic = extract_epic_text(lines, markers)) {
    goal_set["epic"] = std::move(*epic);
  }
  validate_goal_set(goal_set);
  return goal_set;
}

json::Json& validate_goal_set(json::Json& goal_set) {
  if (!goal_set.is_object()) throw GoalValidationError("the loaded result must be a dictionary");
  const auto goals = goal_set.find("goals");
  if (goals == goal_set.end()) {
    throw GoalValidationError("the loaded result is missing a 'goals' collection");
  }
  if (!goals->is_array()) throw GoalValidationError("the 'goals' value must be a list");
  for (std::size_t i = 0; i < goals->size(); ++i) {
    validate_goal((*goals)[i], i + 1);
  }
  return goal_set;
}

}  // namespace vilmep
