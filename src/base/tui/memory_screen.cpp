/*
 * Keeps the last frame presented in memory, so that its rows can be read back as text.
 */
#include "base/tui/backend.hpp"

namespace tui {

void MemoryScreen::present(const Frame& frame, std::optional<CellPos> cursor) {
  int changed = 0;
  for (int r = 0; r < frame.size().rows; ++r) {
    // Compared before frame_ is replaced; a change of size counts each row of the new frame as
    // changed.
    if (frame_.size() != frame.size() || !frame_.same_row(frame, r)) ++changed;
  }
  frame_ = frame;
  cursor_ = cursor;
  rows_changed_ = changed;
  ++presents_;
}

std::string MemoryScreen::row_text(int row) const {
  if (row < 0 || row >= frame_.size().rows) return {};
  std::string text = frame_.row_text(row);
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

std::vector<std::string> MemoryScreen::lines() const {
  std::vector<std::string> out;
  for (int r = 0; r < frame_.size().rows; ++r)
    out.push_back(row_text(r));
  return out;
}

bool MemoryScreen::contains(std::string_view needle) const {
  for (int r = 0; r < frame_.size().rows; ++r) {
    // Searches the untrimmed row, so a needle may end in spaces but can't span two rows.
    if (frame_.row_text(r).find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tui
