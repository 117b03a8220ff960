/*
 * Stores entries as blocks and lays them out lazily through lines_of, at the width in viewport_.
 * An anchor, an entry index and a row in it, marks the first row shown: top_ holds one while
 * scrolled back and is empty while the view follows the end. The scroll methods step an anchor
 * across entries and compare it with end_anchor; visible_lines stores the viewport and copies rows
 * from the anchor on.
 */
#include "base/tui/output_log.hpp"

#include <algorithm>

namespace tui {

void OutputLog::write(Text text) {
  write(as_renderable(std::move(text)));
}

void OutputLog::write(std::shared_ptr<const Renderable> block) {
  entries_.push_back(Entry{std::move(block), -1, {}});
  if (auto_scroll_) top_.reset();
  changed();
}

void OutputLog::clear() {
  entries_.clear();
  top_.reset();
  changed();
}

const std::vector<Line>& OutputLog::lines_of(std::size_t entry) {
  Entry& e = entries_[entry];
  int width = std::max(1, viewport_.cols.value());
  if (e.width != width) {
    e.lines = e.block->render(Columns(width));
    e.width = width;
    ++layouts_;
  }
  return e.lines;
}

OutputLog::Anchor OutputLog::end_anchor() {
  if (entries_.empty()) return Anchor{};
  std::size_t need = static_cast<std::size_t>(std::max(0, viewport_.rows));
  std::size_t entry = entries_.size() - 1;
  while (true) {
    std::size_t count = lines_of(entry).size();
    // Walking back with 20 rows needed, a last entry of 5 leaves 15; a 30-row entry before it then
    // gives row 30 - 15 = 15.
    if (count >= need) return Anchor{entry, count - need};
    need -= count;
    if (entry == 0) return Anchor{};
    --entry;
  }
}

OutputLog::Anchor OutputLog::current_anchor() {
  if (!top_) return end_anchor();
  Anchor a = *top_;
  if (a.entry >= entries_.size()) return end_anchor();
  // A wider viewport may have left the entry with fewer rows than when top_ was set.
  a.row = std::min(a.row, lines_of(a.entry).size());
  return a;
}

void OutputLog::scroll_up(int rows) {
  if (entries_.empty() || rows <= 0) return;
  Anchor a = current_anchor();
  auto n = static_cast<std::size_t>(rows);
  while (n > 0) {
    if (a.row >= n) {
      a.row -= n;
      break;
    }
    n -= a.row;
    if (a.entry == 0) {
      a.row = 0;
      break;
    }
    --a.entry;
    a.row = lines_of(a.entry).size();
  }
  // When the whole log fits, both anchors are the first row, so an empty top_ stays empty.
  if (before(a, end_anchor())) top_ = a;
  changed();
}

void OutputLog::scroll_down(int rows) {
  if (!top_ || rows <= 0) return;
  Anchor a = current_anchor();
  auto n = static_cast<std::size_t>(rows);
  while (n > 0) {
    std::size_t count = lines_of(a.entry).size();
    std::size_t left = count - std::min(a.row, count);
    // Strict, so using up an entry's rows moves on to row 0 of the next: 3 rows down from row 7 of
    // 10 ends there.
    if (n < left) {
      a.row += n;
      break;
    }
    n -= left;
    if (a.entry + 1 == entries_.size()) {
      a.row = count;
      break;
    }
    ++a.entry;
    a.row = 0;
  }
  if (before(a, end_anchor())) {
    top_ = a;
  } else {
    top_.reset();
  }
  changed();
}

void OutputLog::scroll_home() {
  if (entries_.empty()) return;
  top_ = Anchor{};
  if (!before(*top_, end_anchor())) top_.reset();
  changed();
}

void OutputLog::scroll_end() {
  top_.reset();
  changed();
}

std::vector<Line> OutputLog::visible_lines(Size viewport) {
  // Set first, because current_anchor and lines_of read it.
  viewport_ = viewport;
  std::vector<Line> out;
  if (entries_.empty() || viewport.rows <= 0) return out;
  Anchor a = current_anchor();
  auto want = static_cast<std::size_t>(viewport.rows);
  for (std::size_t e = a.entry; e < entries_.size() && out.size() < want; ++e) {
    const std::vector<Line>& lines = lines_of(e);
    for (std::size_t r = e == a.entry ? a.row : 0; r < lines.size() && out.size() < want; ++r) {
      out.push_back(lines[r]);
    }
  }
  return out;
}

void OutputLog::changed() {
  if (on_change_) on_change_();
}

}  // namespace tui
