// OutputLog: a scrolling log of entries (styled texts, Markdown documents) that wraps them to its
// width, follows its end and scrolls back.
//
//   tui::OutputLog log;
//   log.write(tui::Text("\nDone.", tui::parse_style("green")));
//   std::vector<tui::Line> rows = log.visible_lines(tui::Size{tui::Columns(78), 20});
//
// Each write appends one entry, starting on a new row, and (with auto-scroll, the default)
// brings the view to the end. Only the entries that show are laid out, and their layout is kept
// until the width changes: rendering costs what is visible, not what is stored, so a log of a
// hundred thousand entries draws as fast as a short one. A scrolled-back view is held by the
// entry at its top, so it stays put while entries are added below it (without auto-scroll) and
// when the width changes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/tui/styled_text.hpp"
#include "base/tui/units.hpp"

namespace tui {

class OutputLog {
 public:
  // Called after every change that alters what the log shows.
  void set_on_change(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  void write(Text text);
  void write(std::shared_ptr<const Renderable> block);
  void clear();
  std::size_t size() const noexcept { return entries_.size(); }

  // Whether each write brings the view to the end (on by default).
  void set_auto_scroll(bool on) noexcept { auto_scroll_ = on; }
  bool at_end() const noexcept { return !top_.has_value(); }

  // Scrolling by rows of the last viewport; the view stops at the first row and, at the end,
  // follows it again.
  void scroll_up(int rows);
  void scroll_down(int rows);
  void page_up() { scroll_up(std::max(1, viewport_.rows - 1)); }
  void page_down() { scroll_down(std::max(1, viewport_.rows - 1)); }
  void scroll_home();
  void scroll_end();

  // The rows shown in a viewport of `viewport` (remembered for scrolling).
  std::vector<Line> visible_lines(Size viewport);
  // How many times an entry has been laid out: the work rendering has done.
  std::size_t layouts() const noexcept { return layouts_; }

 private:
  struct Entry {
    std::shared_ptr<const Renderable> block;
    int width = -1;  // the width `lines` were laid out at
    std::vector<Line> lines;
  };
  struct Anchor {  // the first row shown: a row of an entry
    std::size_t entry = 0;
    std::size_t row = 0;
  };

  const std::vector<Line>& lines_of(std::size_t entry);
  Anchor end_anchor();
  Anchor current_anchor();
  static bool before(const Anchor& a, const Anchor& b) {
    return a.entry < b.entry || (a.entry == b.entry && a.row < b.row);
  }
  void changed();

  std::vector<Entry> entries_;
  std::optional<Anchor> top_;  // none: the view follows the end
  Size viewport_{Columns(80), 24};
  bool auto_scroll_ = true;
  std::size_t layouts_ = 0;
  std::function<void()> on_change_;
};

}  // namespace tui
