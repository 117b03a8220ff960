// Display columns as a type of their own.
//
// A terminal cell count is neither a byte count nor a code-point count: a wide character or an
// emoji takes two columns, a combining mark none. `Columns` keeps the three apart at compile
// time; code-point indexes stay plain std::size_t and are named as such where they appear.
//
//   tui::Columns w = tui::display_width("日本");   // Columns{4}
//   if (w > area.cols) ...
#pragma once

#include <compare>

namespace tui {

class Columns {
 public:
  constexpr Columns() = default;
  constexpr explicit Columns(int n) : n_(n) {}

  constexpr int value() const noexcept { return n_; }

  friend constexpr auto operator<=>(Columns, Columns) = default;
  friend constexpr Columns operator+(Columns a, Columns b) { return Columns(a.n_ + b.n_); }
  friend constexpr Columns operator-(Columns a, Columns b) { return Columns(a.n_ - b.n_); }
  constexpr Columns& operator+=(Columns o) {
    n_ += o.n_;
    return *this;
  }
  constexpr Columns& operator-=(Columns o) {
    n_ -= o.n_;
    return *this;
  }

 private:
  int n_ = 0;
};

// A place on the screen or in a widget: a row and a display column, both from 0.
struct CellPos {
  int row = 0;
  Columns col;
  friend constexpr bool operator==(const CellPos&, const CellPos&) = default;
};

// The size of the screen or of an area of it.
struct Size {
  Columns cols;
  int rows = 0;
  friend constexpr bool operator==(const Size&, const Size&) = default;
};

}  // namespace tui
