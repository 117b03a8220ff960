// Back ends: where frames are shown. The real terminal (TerminalScreen, terminal.hpp) and an
// in-memory screen for tests (MemoryScreen, below) share this interface, so every widget and the
// whole application render the same way into either.
//
//   tui::MemoryScreen screen(tui::Size{tui::Columns(80), 24});
//   tui::App app(screen);
//   ...; app.render_now();
//   EXPECT_EQ(screen.row_text(0), "hello");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tui/frame.hpp"
#include "base/tui/units.hpp"

namespace tui {

class Backend {
 public:
  virtual ~Backend() = default;
  // The size of the screen now.
  virtual Size size() const = 0;
  // Shows `frame` with the cursor at `cursor`, or hidden when absent.
  virtual void present(const Frame& frame, std::optional<CellPos> cursor) = 0;
  // Forgets what the screen shows, so that the next frame is drawn whole (after a resize, when
  // the terminal may have reflowed or cleared it).
  virtual void invalidate() {}
};

class MemoryScreen final : public Backend {
 public:
  explicit MemoryScreen(Size size) : size_(size) {}

  Size size() const override { return size_; }
  void set_size(Size size) { size_ = size; }
  void present(const Frame& frame, std::optional<CellPos> cursor) override;
  void invalidate() override { frame_ = Frame(); }

  const Frame& frame() const noexcept { return frame_; }
  std::optional<CellPos> cursor() const noexcept { return cursor_; }
  // A row of the last frame as text, trailing blanks removed.
  std::string row_text(int row) const;
  // Every row of the last frame, trailing blanks removed.
  std::vector<std::string> lines() const;
  // Whether any row of the last frame contains `needle`.
  bool contains(std::string_view needle) const;
  // Frames presented so far, and the rows of the last one that differ from the one before.
  int presents() const noexcept { return presents_; }
  int rows_changed() const noexcept { return rows_changed_; }

 private:
  Size size_;
  Frame frame_;
  std::optional<CellPos> cursor_;
  int presents_ = 0;
  int rows_changed_ = 0;
};

}  // namespace tui
