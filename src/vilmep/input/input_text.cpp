/*
 * Holds the input box's text as code points and converts between its two forms of position, a row
 * with a column and an absolute index. Both count code points, never bytes, so UTF-8 appears only
 * where text enters or leaves. Positions out of range are clamped during conversion instead of
 * being refused.
 */
#include "vilmep/input/input_text.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep {

// The cursor is stored as given, even outside the text; cursor_absolute_index limits it when it is
// read.
InputText InputText::from_utf8(std::string_view text, CursorLocation cursor) {
  return InputText{text::decode(text), cursor};
}

InputText InputText::at_end(std::string_view text) {
  InputText box{text::decode(text), {}};
  box.cursor = end_location(box.text);
  return box;
}

std::string InputText::utf8() const {
  return text::encode(text);
}

std::size_t cursor_absolute_index(const InputText& box) {
  std::size_t start = 0;
  std::size_t row = 0;
  std::size_t pos = 0;
  // Walk to the start of the cursor's row, stopping at the last row.
  while (row < box.cursor.row) {
    const std::size_t newline = box.text.find(U'\n', pos);
    if (newline == std::u32string::npos) break;
    pos = newline + 1;
    start = pos;
    ++row;
  }
  std::size_t line_end = box.text.find(U'\n', start);
  if (line_end == std::u32string::npos) line_end = box.text.size();
  // A column beyond the row stops at the row's end: in "ab\ncd", row 1 and column 5 give 3 +
  // min(5, 2) = 5.
  return start + std::min(box.cursor.column, line_end - start);
}

CursorLocation cursor_location_from_index(std::u32string_view text, std::int64_t index) {
  const std::size_t bound =
      static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, std::int64_t(text.size())));
  // Only the text before the index counts. For "ab\ncd" and index 4 that is "ab\nc": one newline,
  // at 2, so row 1 and column 4 - 2 - 1 = 1.
  const std::u32string_view before = text.substr(0, bound);
  const auto row = static_cast<std::size_t>(std::count(before.begin(), before.end(), U'\n'));
  const std::size_t prev_newline = before.rfind(U'\n');
  if (prev_newline == std::u32string_view::npos) return {row, bound};
  return {row, bound - prev_newline - 1};
}

CursorLocation end_location(std::u32string_view text) {
  return cursor_location_from_index(text, std::int64_t(text.size()));
}

bool cursor_at_end(const InputText& box) {
  return box.cursor.column == box.text.size();
}

std::size_t next_whitespace_index(std::u32string_view text, std::size_t start) {
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text::is_space(text[i])) return i;
  }
  return text.size();
}

void replace_text_range(InputText& box, std::size_t start, std::size_t end,
                        std::u32string_view replacement) {
  const std::size_t size = box.text.size();
  start = std::min(start, size);
  // `start` is limited first because std::clamp needs its lower bound not to exceed the upper. An
  // end before the start then makes this a plain insertion.
  end = std::clamp(end, start, size);
  box.text.replace(start, end - start, replacement);
  box.cursor = cursor_location_from_index(box.text, std::int64_t(start + replacement.size()));
}

std::u32string lower_for_matching(std::u32string_view text) {
  // Meant for comparison only; directive_prefix_at_cursor takes its positions from the original
  // text, not from this copy.
  return text::decode(text::to_lower(text::encode(text)));
}

bool is_word_char(char32_t cp) {
  // The underscore is connector punctuation in Unicode, so the categories below would reject it.
  // Combining marks are not listed either and count as no word character.
  if (cp == U'_') return true;
  if (cp > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace vilmep
