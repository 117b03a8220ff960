/*
 * Turns style definitions into Style values, lays styles over each other and converts colours
 * between palette, 256-colour and true-colour forms. parse_style splits a definition into words
 * and tries each as a keyword, an attribute and then a colour, throwing at the first that fits
 * none. The Style it builds records what it decides apart from what it switches on, which is what
 * operator+ needs to merge two styles. to_rgb and to_256 share the cube levels, and blend mixes
 * the results of to_rgb.
 */
#include "base/tui/style.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace tui {
namespace {

// The position is the ANSI colour index, so the order matters; the bright variants are 8 higher.
constexpr std::array<std::string_view, 8> kColourNames = {"black", "red",     "green", "yellow",
                                                          "blue",  "magenta", "cyan",  "white"};

// xterm's default palette for the 16 colours.
constexpr std::array<Rgb, 16> kPalette = {{{0, 0, 0},
                                           {205, 0, 0},
                                           {0, 205, 0},
                                           {205, 205, 0},
                                           {0, 0, 238},
                                           {205, 0, 205},
                                           {0, 205, 205},
                                           {229, 229, 229},
                                           {127, 127, 127},
                                           {255, 0, 0},
                                           {0, 255, 0},
                                           {255, 255, 0},
                                           {92, 92, 255},
                                           {255, 0, 255},
                                           {0, 255, 255},
                                           {255, 255, 255}}};

// The channel values of the 6x6x6 colour cube; the first step is 95 and the later ones 40, so a
// level can't be found by plain division.
constexpr std::array<int, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads a decimal from 0 to 255. The limit of three digits keeps v at 999 or less, so it can't
// overflow before the range check; empty input, signs and spaces give nullopt.
std::optional<int> parse_byte(std::string_view s) {
  if (s.empty() || s.size() > 3) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

// Expects a lower-case word, as parse_style passes it. "bright_red" matches at i = 1 and gives
// index 9.
std::optional<Color> parse_color(std::string_view word) {
  for (std::size_t i = 0; i < kColourNames.size(); ++i) {
    if (word == kColourNames[i]) return Color::ansi(static_cast<std::uint8_t>(i));
    if (word.starts_with("bright_") && word.substr(7) == kColourNames[i]) {
      return Color::ansi(static_cast<std::uint8_t>(i + 8));
    }
  }
  if (word.starts_with("#")) return Color::from_hex(word);
  if (word.starts_with("color(") && word.ends_with(")")) {
    // Drops the 6 characters of "color(" and the final ")": "color(12)" has 9 characters, so 2
    // remain.
    auto n = parse_byte(word.substr(6, word.size() - 7));
    if (n) return Color::indexed(static_cast<std::uint8_t>(*n));
    return std::nullopt;
  }
  if (word.starts_with("rgb(") && word.ends_with(")")) {
    std::string_view inner = word.substr(4, word.size() - 5);
    std::vector<int> parts;
    while (true) {
      auto comma = inner.find(',');
      // Without a further comma, npos makes substr take the rest. An empty part, as in
      // "rgb(1,2,)", fails in parse_byte.
      auto v = parse_byte(inner.substr(0, comma));
      if (!v) return std::nullopt;
      parts.push_back(*v);
      if (comma == std::string_view::npos) break;
      inner.remove_prefix(comma + 1);
    }
    if (parts.size() != 3) return std::nullopt;
    return Color::rgb(static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
                      static_cast<std::uint8_t>(parts[2]));
  }
  return std::nullopt;
}

std::optional<Attr> parse_attr(std::string_view word) {
  if (word == "bold" || word == "b") return Attr::kBold;
  if (word == "dim" || word == "d") return Attr::kDim;
  if (word == "italic" || word == "i") return Attr::kItalic;
  if (word == "underline" || word == "u") return Attr::kUnderline;
  if (word == "strike" || word == "s") return Attr::kStrike;
  if (word == "reverse" || word == "r") return Attr::kReverse;
  return std::nullopt;
}

// The views point into `s`, which must outlive them. Splitting at blanks also means that "rgb(1,
// 2, 3)" is no single word and is rejected; it has to be written without spaces.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n'))
      ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n')
      ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Squared distance is enough for comparing, and its maximum of 3 * 255 * 255 fits an int.
int distance2(Rgb a, Rgb b) {
  int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  return dr * dr + dg * dg + db * db;
}

}  // namespace

std::optional<Color> Color::from_hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 3> v{};
  for (int i = 0; i < 3; ++i) {
    int hi = nibble(hex[1 + 2 * i]), lo = nibble(hex[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Color::rgb(v[0], v[1], v[2]);
}

Rgb Color::to_rgb(Rgb fallback) const noexcept {
  switch (kind_) {
    case Kind::kDefault:
      return fallback;
    case Kind::kAnsi:
      return kPalette[index_ % 16];
    case Kind::kIndexed:
      if (index_ < 16) return kPalette[index_];
      if (index_ >= 232) {
        // The grey ramp runs from 8 at index 232 to 238 at index 255.
        auto v = static_cast<std::uint8_t>(8 + 10 * (index_ - 232));
        return Rgb{v, v, v};
      } else {
        // Index 208 gives i = 192, so the levels are 192 / 36 = 5, 32 % 6 = 2 and 192 % 6 = 0:
        // (255, 135, 0).
        int i = index_ - 16;
        return Rgb{static_cast<std::uint8_t>(kCubeLevels[i / 36]),
                   static_cast<std::uint8_t>(kCubeLevels[(i / 6) % 6]),
                   static_cast<std::uint8_t>(kCubeLevels[i % 6])};
      }
    case Kind::kRgb:
      return rgb_;
  }
  return fallback;
}

std::uint8_t Color::to_256() const noexcept {
  switch (kind_) {
    case Kind::kDefault:
      return 0;
    case Kind::kAnsi:
    case Kind::kIndexed:
      return index_;
    case Kind::kRgb:
      break;
  }
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      // Strict, so a tie keeps the lower level: 115 lies 20 from both 95 and 135 and gives 95.
      if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
    }
    return best;
  };
  int r = level(rgb_.r), g = level(rgb_.g), b = level(rgb_.b);
  auto cube_index = static_cast<std::uint8_t>(16 + 36 * r + 6 * g + b);
  Rgb cube{static_cast<std::uint8_t>(kCubeLevels[r]), static_cast<std::uint8_t>(kCubeLevels[g]),
           static_cast<std::uint8_t>(kCubeLevels[b])};
  int grey_avg = (rgb_.r + rgb_.g + rgb_.b) / 3;
  // Adding 5 rounds to the nearest step of 10, and the clamp holds black and white within the
  // ramp's 24 greys. For #3f3f3f the average 63 gives step 6, grey 68, which is closer than the
  // cube's 95, so the result is 238.
  int grey_step = std::clamp((grey_avg - 8 + 5) / 10, 0, 23);
  auto gv = static_cast<std::uint8_t>(8 + 10 * grey_step);
  if (distance2(Rgb{gv, gv, gv}, rgb_) < distance2(cube, rgb_)) {
    return static_cast<std::uint8_t>(232 + grey_step);
  }
  return cube_index;
}

// `default_rgb` stands for a default colour on either side. Alpha is clamped to 0..1 so that the
// mix stays within a byte; 0 and 255 at 0.5 give 128.
Color blend(Color bottom, Color top, double alpha, Rgb default_rgb) {
  Rgb a = bottom.to_rgb(default_rgb), b = top.to_rgb(default_rgb);
  auto mix = [alpha](int x, int y) {
    return static_cast<std::uint8_t>(std::lround(x + (y - x) * std::clamp(alpha, 0.0, 1.0)));
  };
  return Color::rgb(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

Style operator+(const Style& under, const Style& over) {
  Style out = under;
  if (over.fg) out.fg = over.fg;
  if (over.bg) out.bg = over.bg;
  out.attrs_set |= over.attrs_set;
  // Keeps the bits `over` leaves open and takes the ones it decides. Bold under "not bold" gives
  // (1 & ~1) | (0 & 1) = 0, so bold ends up off but still decided.
  out.attrs_on = static_cast<std::uint8_t>((under.attrs_on & ~over.attrs_set) |
                                           (over.attrs_on & over.attrs_set));
  if (over.link) out.link = over.link;
  return out;
}

Style parse_style(std::string_view definition) {
  Style style;
  std::vector<std::string_view> words = split_words(definition);
  // Builds the error for the caller to throw, quoting the word as it was written, not lower-cased.
  auto fail = [&definition](std::string_view what, std::string_view word) {
    return StyleError(std::string(what) + " '" + std::string(word) + "' in style '" +
                      std::string(definition) + "'");
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = lower(words[i]);
    // "default" keeps the colour of whatever the text is drawn on, like "none".
    if (word == "none" || word == "default") continue;
    if (word == "link") {
      if (i + 1 >= words.size()) throw fail("missing address after", words[i]);
      // Taken from words[i], not a lower-cased copy, because case matters in an address.
      style.link = std::string(words[++i]);
      continue;
    }
    if (word == "on") {
      if (i + 1 >= words.size()) throw fail("missing colour after", words[i]);
      std::string next = lower(words[++i]);
      if (next == "default") continue;
      auto c = parse_color(next);
      if (!c) throw fail("unknown colour", words[i]);
      style.bg = *c;
      continue;
    }
    if (word == "not") {
      if (i + 1 >= words.size()) throw fail("missing attribute after", words[i]);
      auto a = parse_attr(lower(words[++i]));
      if (!a) throw fail("unknown attribute", words[i]);
      // Marks the attribute as decided but off, so operator+ switches it off in the style below
      // instead of inheriting it.
      style.attrs_set |= static_cast<std::uint8_t>(*a);
      style.attrs_on &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(*a));
      continue;
    }
    if (auto a = parse_attr(word)) {
      style.attrs_set |= static_cast<std::uint8_t>(*a);
      style.attrs_on |= static_cast<std::uint8_t>(*a);
      continue;
    }
    if (auto c = parse_color(word)) {
      style.fg = *c;
      continue;
    }
    throw fail("unknown word", words[i]);
  }
  return style;
}

}  // namespace tui
