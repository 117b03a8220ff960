// Colours and text styles of the terminal toolkit, and the style names callers use.
//
// A `Style` decides some of: foreground, background, the attributes (bold, dim, italic,
// underline, strike, reverse) and a hyperlink; what it leaves open is inherited from the style
// below it. `a + b` lays `b` over `a`. `parse_style` reads the names the rest of the system uses:
//
//   parse_style("bold green")            parse_style("red")      parse_style("default")
//   parse_style("bold underline")        parse_style("on #3f3f3f")
//   parse_style("link https://x.y/z")    // a terminal hyperlink (OSC 8) to that address
//
// Words are: the 16 colour names ("black" .. "white", "bright_black" .. "bright_white"),
// "#rrggbb", "rgb(r,g,b)", "color(n)", "on <colour>" for the background, the
// attributes "bold"/"b", "dim"/"d", "italic"/"i", "underline"/"u", "strike"/"s",
// "reverse"/"r", "not <attribute>", "link <address>", and "none" or "default" (nothing: the text
// keeps the colours of the widget it is drawn in). Case does not matter except in the address.
// An unknown word throws StyleError.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tui {

class StyleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

class Color {
 public:
  enum class Kind : std::uint8_t {
    kDefault,  // the terminal's own foreground or background
    kAnsi,     // one of the 16 palette colours (0-15), which the terminal's theme decides
    kIndexed,  // one of the 256 xterm colours
    kRgb,      // a true colour
  };

  constexpr Color() = default;
  static constexpr Color default_color() { return Color(); }
  static constexpr Color ansi(std::uint8_t index) { return Color(Kind::kAnsi, index % 16, {}); }
  static constexpr Color indexed(std::uint8_t index) { return Color(Kind::kIndexed, index, {}); }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(Kind::kRgb, 0, Rgb{r, g, b});
  }
  // "#rrggbb"; nullopt when `hex` has another form.
  static std::optional<Color> from_hex(std::string_view hex);

  Kind kind() const noexcept { return kind_; }
  std::uint8_t index() const noexcept { return index_; }
  Rgb rgb_value() const noexcept { return rgb_; }
  // The colour as red, green and blue; palette colours use xterm's defaults and the terminal's
  // own colour counts as `fallback`.
  Rgb to_rgb(Rgb fallback) const noexcept;
  // The nearest of the 256 xterm colours (palette colours map to themselves).
  std::uint8_t to_256() const noexcept;

  friend constexpr bool operator==(const Color&, const Color&) = default;

 private:
  constexpr Color(Kind k, std::uint8_t i, Rgb c) : kind_(k), index_(i), rgb_(c) {}
  Kind kind_ = Kind::kDefault;
  std::uint8_t index_ = 0;
  Rgb rgb_;
};

// `top` drawn at `alpha` (0..1) over `bottom`, as a true colour.
Color blend(Color bottom, Color top, double alpha, Rgb default_rgb);

enum class Attr : std::uint8_t {
  kBold = 1,
  kDim = 2,
  kItalic = 4,
  kUnderline = 8,
  kStrike = 16,
  kReverse = 32,
};

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  std::uint8_t attrs_set = 0;  // the attributes this style decides (bits of Attr)
  std::uint8_t attrs_on = 0;   // and, of those, the ones switched on
  std::optional<std::string> link;

  static Style foreground(Color c) { return Style{.fg = c}; }
  static Style background(Color c) { return Style{.bg = c}; }
  static Style with_attr(Attr a) {
    return Style{.attrs_set = static_cast<std::uint8_t>(a),
                 .attrs_on = static_cast<std::uint8_t>(a)};
  }

  bool has(Attr a) const noexcept { return (attrs_on & static_cast<std::uint8_t>(a)) != 0; }
  bool empty() const noexcept { return !fg && !bg && attrs_set == 0 && !link; }

  friend bool operator==(const Style&, const Style&) = default;
};

// `over` laid on `under`: every property `over` decides replaces that of `under`.
Style operator+(const Style& under, const Style& over);

// Reads a style specification (see the top of this file). Throws StyleError naming the first
// word it does not know.
Style parse_style(std::string_view definition);

}  // namespace tui
