#include "base/text/invisible.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace text {
namespace {

// Default_Ignorable_Code_Point (DerivedCoreProperties.txt), assigned and reserved alike, and
// U+2800; sorted.
constexpr auto kInvisible = std::to_array<std::pair<char32_t, char32_t>>({
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x061C, 0x061C},    // Arabic letter mark
    {0x115F, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17B4, 0x17B5},    // Khmer inherent vowels
    {0x180B, 0x180F},    // Mongolian variation selectors and vowel separator
    {0x200B, 0x200F},    // zero-width space, joiners, left-to-right and right-to-left marks
    {0x202A, 0x202E},    // bidirectional embeddings and overrides
    {0x2060, 0x206F},    // word joiner, invisible operators, bidirectional isolates
    {0x2800, 0x2800},    // braille pattern blank
    {0x3164, 0x3164},    // Hangul filler
    {0xFE00, 0xFE0F},    // variation selectors
    {0xFEFF, 0xFEFF},    // zero-width no-break space (byte-order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF0, 0xFFF8},    // reserved
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE0FFF},  // tags, variation selectors supplement, reserved
});

}  // namespace

bool is_invisible(char32_t cp) {
  const auto after =
      std::upper_bound(kInvisible.begin(), kInvisible.end(), cp,
                       [](char32_t value, const std::pair<char32_t, char32_t>& range) {
                         return value < range.first;
                       });
  return after != kInvisible.begin() && cp <= std::prev(after)->second;
}

bool hides_or_reorders(char32_t cp) {
  static constexpr auto kHiding = std::to_array<std::pair<char32_t, char32_t>>({
      {0x061C, 0x061C},    // Arabic letter mark
      {0x200E, 0x200F},    // left-to-right and right-to-left marks
      {0x202A, 0x202E},    // bidirectional embeddings and overrides
      {0x2065, 0x2069},    // reserved, bidirectional isolates
      {0xFFF0, 0xFFF8},    // reserved
      {0xE0000, 0xE00FF},  // tags, reserved
      {0xE01F0, 0xE0FFF},  // reserved
  });
  return std::any_of(kHiding.begin(), kHiding.end(),
                     [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

}  // namespace text
