// TextArea: a multi-line text input (the model, its default editing keys and its layout).
//
// The text is lines separated by "\n" alone. The cursor is a Location (row, column) and absolute
// indexes count code points, "\n" counting one; the cursor is clamped into the text whenever it
// is set. Editing moves and deletes whole grapheme clusters (an emoji flag is one step), lines
// wrap at word boundaries to the width they are drawn at, and the view scrolls to keep the cursor
// visible. There is no selection.
//
//   tui::TextArea area;
//   area.set_hooks({.text_changed = [&] { ... }, .redraw = [&] { app.request_render(); }});
//   area.handle_key(tui::KeyEvent("a", "a"));     // the default editing of a key
//   area.text();                                  // "a"
//
// Default keys (handle_key answers whether it used the key): printable characters and "space"
// insert; "enter" inserts a line break; "tab" indents to the next multiple of 4 columns and
// "shift+tab" removes up to 4 leading spaces of the line; "backspace"/"ctrl+h" and
// "delete"/"ctrl+d" delete a character; "left", "right", "up", "down" move (up and down by
// screen rows, keeping the column); "home"/"ctrl+a" and "end"/"ctrl+e" go to the line's start
// and end, "ctrl+home"/"ctrl+end" to the text's; "pageup"/"pagedown" move by a screenful;
// "ctrl+left"/"meta+left"/"meta+b" and "ctrl+right"/"meta+right"/"meta+f" move by words;
// "ctrl+w"/"meta+backspace"/"ctrl+backspace" delete the word before the cursor and
// "meta+d"/"ctrl+delete" the word after it; "ctrl+u" and "ctrl+k" delete to the line's start
// and end. A paste inserts its text. Text given to the area has control sequences removed and
// "\r\n" or "\r" turned into "\n" (text::clean_input); every other code point is kept as written,
// so that text() is what was typed, joiners and non-joiners included. A code point that can
// reorder or hide text (a bidirectional control, a tag) is drawn as its escape ("\u202e") and
// stepped over as one character.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tui/keys.hpp"
#include "base/tui/style.hpp"
#include "base/tui/styled_text.hpp"
#include "base/tui/units.hpp"

namespace tui {

// A place in the text: row and column counted in code points from 0.
struct Location {
  std::size_t row = 0;
  std::size_t column = 0;
  friend constexpr bool operator==(const Location&, const Location&) = default;
};

// What a TextArea shows in an area: its rows and where the cursor stands (relative to the area;
// absent when the area shows no cursor).
struct TextAreaView {
  std::vector<Line> rows;
  std::optional<CellPos> cursor;
};

class TextArea {
 public:
  struct Hooks {
    std::function<void()> text_changed;  // after every change of the text
    std::function<void()> redraw;        // after every change that alters what is shown
  };

  TextArea();
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

  std::string text() const;
  // Replaces the whole text; the cursor goes to (0, 0).
  void set_text(std::string_view text);
  Location cursor() const noexcept { return cursor_; }
  // Moves the cursor, clamped into the text (row to the last row, column to the row's length).
  void set_cursor(Location location);
  // The cursor as an absolute index.
  std::size_t cursor_index() const;
  // Inserts `text` at the cursor and puts the cursor after it.
  void insert(std::string_view text);

  const std::string& placeholder() const noexcept { return placeholder_; }
  void set_placeholder(std::string placeholder);
  bool disabled() const noexcept { return disabled_; }
  // Disabling also takes the focus away.
  void set_disabled(bool disabled);
  bool has_focus() const noexcept { return focused_ && !disabled_; }
  void focus();
  int max_height() const noexcept { return max_height_; }
  void set_max_height(int rows);
  // The area's own background and its opacity over what lies below (1.0: opaque).
  std::optional<Color> background() const noexcept { return background_; }
  double opacity() const noexcept { return opacity_; }
  void set_background(std::optional<Color> background);
  void set_opacity(double opacity);

  // The default editing of `key`; answers whether the key was used.
  bool handle_key(const KeyEvent& key);
  void handle_paste(const PasteEvent& paste) { insert(paste.text()); }

  // Rows the text (or the placeholder, when the text is empty) takes at `width`; at least 1.
  int content_height(Columns width) const;
  // The rows to show in `width` x `height`, scrolled so that the cursor is visible.
  TextAreaView render(Columns width, int height);

 private:
  struct RowRef {  // one screen row of the wrapped text
    std::size_t line;
    std::size_t begin;  // code points of the line shown in this row: [begin, end)
    std::size_t end;
  };
  std::vector<RowRef> screen_rows(Columns width) const;
  // The screen row and column of `loc` among `rows`.
  CellPos locate(const std::vector<RowRef>& rows, Location loc, Columns width) const;
  // The location in screen row `r` nearest to column `x`.
  Location at_column(const std::vector<RowRef>& rows, std::size_t r, Columns x,
                     Columns width) const;

  void move_to(Location loc, bool keep_goal = false);
  void move_vertically(int rows);
  void delete_range(Location from, Location to);
  Location step_left(Location loc) const;
  Location step_right(Location loc) const;
  Location word_left(Location loc) const;
  Location word_right(Location loc) const;
  void indent();
  void dedent();
  void changed_text();
  void changed_view();

  std::vector<std::u32string> lines_;
  Location cursor_;
  std::optional<Columns> goal_x_;  // the column up and down try to keep
  std::string placeholder_;
  bool disabled_ = false;
  bool focused_ = true;
  int max_height_ = 10;
  std::optional<Color> background_;
  double opacity_ = 1.0;
  int scroll_row_ = 0;
  Columns last_width_{80};
  int last_height_ = 1;
  Hooks hooks_;
};

}  // namespace tui
