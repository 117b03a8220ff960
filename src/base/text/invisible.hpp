// Code points that take no room on a terminal though they are part of the text, so that text
// holding them reads as something other than what it carries: Unicode's
// Default_Ignorable_Code_Point set (zero-width characters, bidirectional marks, variation
// selectors, the combining grapheme joiner, Hangul fillers, tags, and the ranges reserved for
// more of them) and the blank braille pattern U+2800.
//
//   text::is_invisible(U'\u200b') == true;   text::is_invisible(U'a') == false;
//   text::hides_or_reorders(U'\u202e') == true;   text::hides_or_reorders(U'\u200c') == false;
//
// Where they are escaped depends on the place: one-line names, commands and prompts
// (escape_unprintable, quote_unprintable_name) escape every invisible code point; prose
// (strip_control_sequences) keeps those that scripts and emoji need (joiners, non-joiners, soft
// hyphens, variation selectors) and escapes only those hides_or_reorders names.
#pragma once

namespace text {

bool is_invisible(char32_t cp);

// Whether `cp` can reorder the text around it or carry text that shows nothing: the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), the tags (U+E0000..U+E007F)
// and the default-ignorable code points that are not assigned yet (U+2065, U+FFF0..U+FFF8,
// U+E0080..U+E00FF, U+E01F0..U+E0FFF), which show nothing whatever they may come to mean.
bool hides_or_reorders(char32_t cp);

}  // namespace text
