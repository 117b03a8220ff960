#include "base/tui/text_area.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"
#include "base/tui/width.hpp"

namespace tui {
namespace {

constexpr std::size_t kIndentWidth = 4;

enum class Edit {
  kNewLine,
  kIndent,
  kDedent,
  kDeleteLeft,
  kDeleteRight,
  kLeft,
  kRight,
  kUp,
  kDown,
  kLineStart,
  kLineEnd,
  kTextStart,
  kTextEnd,
  kPageUp,
  kPageDown,
  kWordLeft,
  kWordRight,
  kDeleteWordLeft,
  kDeleteWordRight,
  kDeleteToLineStart,
  kDeleteToLineEnd,
};

constexpr std::array<std::pair<std::string_view, Edit>, 32> kEditKeys = {{
    {"enter", Edit::kNewLine},
    {"tab", Edit::kIndent},
    {"shift+tab", Edit::kDedent},
    {"backspace", Edit::kDeleteLeft},
    {"ctrl+h", Edit::kDeleteLeft},
    {"delete", Edit::kDeleteRight},
    {"ctrl+d", Edit::kDeleteRight},
    {"left", Edit::kLeft},
    {"right", Edit::kRight},
    {"up", Edit::kUp},
    {"down", Edit::kDown},
    {"home", Edit::kLineStart},
    {"ctrl+a", Edit::kLineStart},
    {"end", Edit::kLineEnd},
    {"ctrl+e", Edit::kLineEnd},
    {"ctrl+home", Edit::kTextStart},
    {"ctrl+end", Edit::kTextEnd},
    {"pageup", Edit::kPageUp},
    {"pagedown", Edit::kPageDown},
    {"ctrl+left", Edit::kWordLeft},
    {"meta+left", Edit::kWordLeft},
    {"meta+b", Edit::kWordLeft},
    {"ctrl+right", Edit::kWordRight},
    {"meta+right", Edit::kWordRight},
    {"meta+f", Edit::kWordRight},
    {"ctrl+w", Edit::kDeleteWordLeft},
    {"meta+backspace", Edit::kDeleteWordLeft},
    {"ctrl+backspace", Edit::kDeleteWordLeft},
    {"meta+d", Edit::kDeleteWordRight},
    {"ctrl+delete", Edit::kDeleteWordRight},
    {"ctrl+u", Edit::kDeleteToLineStart},
    {"ctrl+k", Edit::kDeleteToLineEnd},
}};

// Text as the area keeps it: "\r\n" and "\r" become "\n", control sequences go, every other
// code point stays as written (it is escaped where it is drawn).
std::u32string clean(std::string_view s) {
  return text::decode(text::clean_input(s));
}

std::vector<std::u32string> split_lines(const std::u32string& s) {
  std::vector<std::u32string> out(1);
  for (char32_t c : s) {
    if (c == U'\n') {
      out.emplace_back();
      continue;
    }
    out.back().push_back(c);
  }
  return out;
}

bool is_blank(char32_t c) {
  return c == U' ' || c == U'\t';
}

}  // namespace

TextArea::TextArea() : lines_(1) {}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += text::encode(lines_[i]);
  }
  return out;
}

void TextArea::set_text(std::string_view text) {
  lines_ = split_lines(clean(text));
  cursor_ = Location{};
  goal_x_.reset();
  scroll_row_ = 0;
  changed_text();
}

void TextArea::set_cursor(Location location) {
  location.row = std::min(location.row, lines_.size() - 1);
  location.column = std::min(location.column, lines_[location.row].size());
  move_to(location);
}

std::size_t TextArea::cursor_index() const {
  std::size_t index = 0;
  for (std::size_t r = 0; r < cursor_.row; ++r)
    index += lines_[r].size() + 1;
  return index + cursor_.column;
}

void TextArea::insert(std::string_view text) {
  std::vector<std::u32string> parts = split_lines(clean(text));
  if (parts.size() == 1 && parts[0].empty()) return;
  std::u32string& line = lines_[cursor_.row];
  std::u32string tail = line.substr(cursor_.column);
  line.erase(cursor_.column);
  line += parts[0];
  std::size_t row = cursor_.row;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(row + i), parts[i]);
  }
  std::size_t last = row + parts.size() - 1;
  std::size_t column = lines_[last].size();
  lines_[last] += tail;
  cursor_ = Location{last, column};
  goal_x_.reset();
  changed_text();
}

void TextArea::set_placeholder(std::string placeholder) {
  placeholder_ = std::move(placeholder);
  changed_view();
}

void TextArea::set_disabled(bool disabled) {
  if (disabled) focused_ = false;
  disabled_ = disabled;
  changed_view();
}

void TextArea::focus() {
  focused_ = true;
  changed_view();
}

void TextArea::set_max_height(int rows) {
  max_height_ = std::max(1, rows);
  changed_view();
}

void TextArea::set_background(std::optional<Color> background) {
  background_ = background;
  changed_view();
}

void TextArea::set_opacity(double opacity) {
  opacity_ = std::clamp(opacity, 0.0, 1.0);
  changed_view();
}

bool TextArea::handle_key(const KeyEvent& key) {
  if (key.is_printable()) {
    insert(*key.character());
    return true;
  }
  auto found = std::find_if(kEditKeys.begin(), kEditKeys.end(),
                            [&key](const auto& entry) { return entry.first == key.key(); });
  if (found == kEditKeys.end()) return false;
  const std::u32string& line = lines_[cursor_.row];
  switch (found->second) {
    case Edit::kNewLine:
      insert("\n");
      break;
    case Edit::kIndent:
      indent();
      break;
    case Edit::kDedent:
      dedent();
      break;
    case Edit::kDeleteLeft:
      delete_range(step_left(cursor_), cursor_);
      break;
    case Edit::kDeleteRight:
      delete_range(cursor_, step_right(cursor_));
      break;
    case Edit::kLeft:
      move_to(step_left(cursor_));
      break;
    case Edit::kRight:
      move_to(step_right(cursor_));
      break;
    case Edit::kUp:
      move_vertically(-1);
      break;
    case Edit::kDown:
      move_vertically(1);
      break;
    case Edit::kLineStart:
      move_to(Location{cursor_.row, 0});
      break;
    case Edit::kLineEnd:
      move_to(Location{cursor_.row, line.size()});
      break;
    case Edit::kTextStart:
      move_to(Location{});
      break;
    case Edit::kTextEnd:
      move_to(Location{lines_.size() - 1, lines_.back().size()});
      break;
    case Edit::kPageUp:
      move_vertically(-std::max(1, last_height_));
      break;
    case Edit::kPageDown:
      move_vertically(std::max(1, last_height_));
      break;
    case Edit::kWordLeft:
      move_to(word_left(cursor_));
      break;
    case Edit::kWordRight:
      move_to(word_right(cursor_));
      break;
    case Edit::kDeleteWordLeft:
      delete_range(word_left(cursor_), cursor_);
      break;
    case Edit::kDeleteWordRight:
      delete_range(cursor_, word_right(cursor_));
      break;
    case Edit::kDeleteToLineStart:
      delete_range(Location{cursor_.row, 0}, cursor_);
      break;
    case Edit::kDeleteToLineEnd:
      delete_range(cursor_, Location{cursor_.row, line.size()});
      break;
  }
  return true;
}

void TextArea::move_to(Location loc, bool keep_goal) {
  if (!keep_goal) goal_x_.reset();
  if (loc == cursor_) return;
  cursor_ = loc;
  changed_view();
}

void TextArea::move_vertically(int rows) {
  std::vector<RowRef> refs = screen_rows(last_width_);
  CellPos pos = locate(refs, cursor_, last_width_);
  Columns goal = goal_x_.value_or(pos.col);
  int target = pos.row + rows;
  if (target < 0) {
    move_to(Location{});
    return;
  }
  if (target >= static_cast<int>(refs.size())) {
    move_to(Location{lines_.size() - 1, lines_.back().size()});
    return;
  }
  move_to(at_column(refs, static_cast<std::size_t>(target), goal, last_width_),
          /*keep_goal=*/true);
  goal_x_ = goal;
}

void TextArea::delete_range(Location from, Location to) {
  if (from == to) return;
  if (from.row == to.row) {
    lines_[from.row].erase(from.column, to.column - from.column);
  } else {
    lines_[from.row] = lines_[from.row].substr(0, from.column) + lines_[to.row].substr(to.column);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(from.row + 1),
                 lines_.begin() + static_cast<std::ptrdiff_t>(to.row + 1));
  }
  cursor_ = from;
  goal_x_.reset();
  changed_text();
}

Location TextArea::step_left(Location loc) const {
  if (loc.column == 0) {
    if (loc.row == 0) return loc;
    return Location{loc.row - 1, lines_[loc.row - 1].size()};
  }
  std::size_t best = 0;
  for (const ClusterSpan& c : clusters_of(lines_[loc.row])) {
    if (c.begin >= loc.column) break;
    best = c.begin;
  }
  return Location{loc.row, best};
}

Location TextArea::step_right(Location loc) const {
  const std::u32string& line = lines_[loc.row];
  if (loc.column >= line.size()) {
    if (loc.row + 1 >= lines_.size()) return loc;
    return Location{loc.row + 1, 0};
  }
  for (const ClusterSpan& c : clusters_of(line)) {
    if (c.end > loc.column) return Location{loc.row, c.end};
  }
  return Location{loc.row, line.size()};
}

Location TextArea::word_left(Location loc) const {
  if (loc.column == 0) return step_left(loc);
  const std::u32string& line = lines_[loc.row];
  std::size_t i = loc.column;
  while (i > 0 && is_blank(line[i - 1]))
    --i;
  while (i > 0 && !is_blank(line[i - 1]))
    --i;
  return Location{loc.row, i};
}

Location TextArea::word_right(Location loc) const {
  const std::u32string& line = lines_[loc.row];
  if (loc.column >= line.size()) return step_right(loc);
  std::size_t i = loc.column;
  while (i < line.size() && is_blank(line[i]))
    ++i;
  while (i < line.size() && !is_blank(line[i]))
    ++i;
  return Location{loc.row, i};
}

void TextArea::indent() {
  std::size_t n = kIndentWidth - cursor_.column % kIndentWidth;
  insert(std::string(n, ' '));
}

void TextArea::dedent() {
  std::u32string& line = lines_[cursor_.row];
  std::size_t n = 0;
  while (n < kIndentWidth && n < line.size() && line[n] == U' ')
    ++n;
  if (n == 0) return;
  line.erase(0, n);
  cursor_.column = cursor_.column > n ? cursor_.column - n : 0;
  changed_text();
}

void TextArea::changed_text() {
  if (hooks_.text_changed) hooks_.text_changed();
  changed_view();
}

void TextArea::changed_view() {
  if (hooks_.redraw) hooks_.redraw();
}

}  // namespace tui
