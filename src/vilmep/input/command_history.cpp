/*
 * Keeps accepted commands in a list that only grows, so the optional position, set while the user
 * steps through the entries, stays valid when more are added.
 */
#include "vilmep/input/command_history.hpp"

#include "base/text/pystr.hpp"

namespace vilmep {

void CommandHistory::append(std::string text) {
  // Only the newest entry is compared: "/a", "/b", "/a" gives three entries, while "/A" right
  // after "/a" is dropped.
  if (entries_.empty() || text::to_lower(entries_.back()) != text::to_lower(text)) {
    entries_.push_back(std::move(text));
  }
  index_.reset();
}

std::optional<std::size_t> CommandHistory::compute_up_index() const {
  if (entries_.empty()) return std::nullopt;
  if (!index_) return entries_.size() - 1;
  return *index_ == 0 ? 0 : *index_ - 1;
}

std::optional<std::size_t> CommandHistory::compute_down_index() const {
  if (entries_.empty() || !index_) return std::nullopt;
  if (*index_ + 1 >= entries_.size()) return std::nullopt;
  return *index_ + 1;
}

bool CommandHistory::navigate_up(InputText& box) {
  const std::optional<std::size_t> position = compute_up_index();
  if (!position) return false;
  index_ = position;
  apply_entry(*position, box);
  return true;
}

bool CommandHistory::navigate_down(InputText& box) {
  if (entries_.empty() || !index_) return false;
  const std::optional<std::size_t> position = compute_down_index();
  // None also stands for "not navigating", but the test above has ruled that out, so this is the
  // step past the newest entry. Text typed before navigation began is not brought back.
  if (!position) {
    index_.reset();
    box = InputText{};
    return true;
  }
  index_ = position;
  apply_entry(*position, box);
  return true;
}

// The recalled entry is shown whole with the cursor at its end (also for entries of several
// lines).
void CommandHistory::apply_entry(std::size_t position, InputText& box) {
  box = InputText::at_end(entries_[position]);
}

}  // namespace vilmep
