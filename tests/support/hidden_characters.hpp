// Characters that show nothing on a terminal, each with the escape that shows it instead: the
// rows of the tables that check each place where untrusted text reaches the screen or standard
// error (an approval prompt, a printed answer, an outcome line). One-line places escape them all;
// prose escapes only those that can reorder or hide text (`escaped_in_prose`) and keeps the rest,
// which scripts and emoji need.
//
//   for (const HiddenCharacter& c : hidden_characters()) show("a" + c.text + "b") ... c.escape
#pragma once

#include <string>
#include <vector>

namespace vilmep::testing {

struct HiddenCharacter {
  std::string name;
  std::string text;    // the character as UTF-8
  std::string escape;  // how it is shown
  bool escaped_in_prose = false;
};

inline const std::vector<HiddenCharacter>& hidden_characters() {
  static const std::vector<HiddenCharacter> kCharacters = {
      {"variation selector 16", "\ufe0f", "\\ufe0f"},
      {"variation selector 1", "\ufe00", "\\ufe00"},
      {"variation selector 17", "\U000e0100", "\\U000e0100"},
      {"combining grapheme joiner", "\u034f", "\\u034f"},
      {"Hangul choseong filler", "\u115f", "\\u115f"},
      {"Hangul jungseong filler", "\u1160", "\\u1160"},
      {"Hangul filler", "\u3164", "\\u3164"},
      {"halfwidth Hangul filler", "\uffa0", "\\uffa0"},
      {"braille blank", "\u2800", "\\u2800"},
      {"tag letter", "\U000e0041", "\\U000e0041", true},
      {"right-to-left override", "\u202e", "\\u202e", true},
      {"right-to-left mark", "\u200f", "\\u200f", true},
      {"first strong isolate", "\u2068", "\\u2068", true},
      {"zero-width space", "\u200b", "\\u200b"},
      {"zero-width joiner", "\u200d", "\\u200d"},
      {"word joiner", "\u2060", "\\u2060"},
      {"byte-order mark", "\ufeff", "\\ufeff"},
      {"soft hyphen", "\u00ad", "\\xad"},
      {"Mongolian vowel separator", "\u180e", "\\u180e"},
  };
  return kCharacters;
}

}  // namespace vilmep::testing
