// The input box's text as the completion, history and paste logic see it: the whole text in code
// points plus the cursor's row and column. Lines are separated by "\n" alone (a carriage return is
// an ordinary character of its line); an absolute index counts code points from the start of the
// text, each line feed counting as one.
//
//   InputText box = InputText::from_utf8("ab\ncd", {1, 1});
//   cursor_absolute_index(box) == 4;  cursor_location_from_index(box.text, 2) == {0, 2}
//   replace_text_range(box, 0, 2, U"xy");   // text "xy\ncd", cursor behind "xy"
//
// The widget copies its text and cursor into an InputText, hands it to the logic, and writes it
// back when an operation answers that it took the key over. Plain values; no threads involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vilmep {

// A cursor location: row and column, both counted in code points from 0.
struct CursorLocation {
  std::size_t row = 0;
  std::size_t column = 0;
  bool operator==(const CursorLocation&) const = default;
};

struct InputText {
  std::u32string text;
  CursorLocation cursor;

  // The UTF-8 `text` (invalid bytes become U+FFFD) with `cursor`.
  static InputText from_utf8(std::string_view text, CursorLocation cursor);
  // The UTF-8 `text` with the cursor at its end.
  static InputText at_end(std::string_view text);
  std::string utf8() const;
  bool operator==(const InputText&) const = default;
};

// The cursor as an absolute index: the row limited to the existing lines, the column to the length
// of that line.
std::size_t cursor_absolute_index(const InputText& box);

// The location of `index` in `text`: the index is first limited to 0 … length. An index on a line
// feed gives the end of the line before it.
CursorLocation cursor_location_from_index(std::u32string_view text, std::int64_t index);

// The location of the end of `text`.
CursorLocation end_location(std::u32string_view text);

// Whether the cursor's column equals the length of the whole text (for a one-line text: the
// cursor stands at its end).
bool cursor_at_end(const InputText& box);

// The index of the first white-space code point (Unicode, as the "\s" class) at or after `start`;
// the length of `text` when there is none.
std::size_t next_whitespace_index(std::u32string_view text, std::size_t start);

// Replaces the code points from `start` up to `end` (indexes beyond the text count as its end)
// with `replacement` and puts the cursor right behind the replacement.
void replace_text_range(InputText& box, std::size_t start, std::size_t end,
                        std::u32string_view replacement);

// Unicode full lower-casing of code points, for matching only.
std::u32string lower_for_matching(std::u32string_view text);

// Whether `cp` is a word character: a Unicode letter or number (any script) or "_".
bool is_word_char(char32_t cp);

}  // namespace vilmep
