// Code points that take no room on a terminal though they are part of the text, so that text
// holding them reads as something other than what it carries: Unicode's
// Default_Ignorable_Code_Point set (zero-width characters, bidirectional marks, variation
// selectors, the combining grapheme joiner, Hangul fillers, tags, and the ranges reserved for
// more of them) and the blank braille pattern U+2800.
//
//   text::is_invisible(U'\u200b') == true;   text::is_invisible(U'a') == false;
//
// Untrusted text shows them as escapes: on one line (escape_unprintable, quote_unprintable_name)
// always, in longer text (strip_control_sequences) except where they join an emoji.
#pragma once

namespace text {

bool is_invisible(char32_t cp);

// Follows text read in order, to tell the invisible code points that legitimately build an emoji
// in prose: a variation selector (U+FE0E, U+FE0F) right after an emoji or before a keycap's
// combining mark, and a zero-width joiner between two emoji (the first perhaps followed by
// selectors or skin tones). Tags (flags of regions) are not among them.
//
//   EmojiJoins joins;
//   for each code point cp, followed by next (0 at the end):
//     bool kept = joins.joins(cp, next);  joins.read(cp);
class EmojiJoins {
 public:
  // Whether the invisible `cp`, which comes now and is followed by `next`, joins an emoji.
  bool joins(char32_t cp, char32_t next) const;
  // Takes `cp` as read.
  void read(char32_t cp);

 private:
  char32_t previous_ = 0;
  bool in_emoji_ = false;  // after an emoji and only selectors, skin tones or marks since
};

}  // namespace text
