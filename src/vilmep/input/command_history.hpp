// The input box's command history: the slash commands the dispatcher accepted (refused by a gate
// included), recalled newest first with "up" and "down" in command mode. Kept in memory for one
// run, never written to disk, no length limit.
//
//   CommandHistory history;
//   history.append("/goal");  history.append("/help");
//   history.navigate_up(box);     // box shows "/help", cursor at its end; answers true
//   history.navigate_down(box);   // past the newest entry: empty box, navigation ends
//
// An operation that answers true has taken the key over: the widget prevents the key's default
// handling, stops the event and shows `box`. Loop thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vilmep/input/input_text.hpp"

namespace vilmep {

class CommandHistory {
 public:
  // Stores `text` unless it equals the newest entry apart from letter case; ends navigation.
  void append(std::string text);

  // "up": shows the next older entry (the newest when not navigating; the oldest stays).
  // Answers false only for an empty history.
  bool navigate_up(InputText& box);
  // "down": shows the next newer entry; past the newest it empties the box and ends navigation.
  // Answers false for an empty history or when not navigating.
  bool navigate_down(InputText& box);

  const std::vector<std::string>& entries() const { return entries_; }
  // The position of the entry shown, or none when not navigating.
  std::optional<std::size_t> index() const { return index_; }

 private:
  std::optional<std::size_t> compute_up_index() const;
  std::optional<std::size_t> compute_down_index() const;
  void apply_entry(std::size_t position, InputText& box);

  std::vector<std::string> entries_;
  std::optional<std::size_t> index_;
};

}  // namespace vilmep
