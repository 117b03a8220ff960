// Paste folding: a paste of more than PASTE_THRESHOLD_LINES lines (or, in fewer lines, more than
// PASTE_THRESHOLD_CHARACTERS characters) is shown in the input box as a
// marker such as "[paste #1, 25 lines]" while the pasted text is kept aside in memory; on submit
// every intact marker is replaced by its text. A marker the user edits stops standing for anything.
//
//   PasteFolding pastes;
//   if (auto marker = pastes.fold(pasted)) insert_at_cursor(*marker);  // else insert in full
//   std::string submitted = pastes.restore(box_text);
//
// Lines are counted as str.splitlines counts them (a final line break adds no line). Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vilmep {

class PasteFolding {
 public:
  int PASTE_THRESHOLD_LINES = 20;
  // A paste of few lines is folded too when it holds more characters than this ("[paste #1,
  // 1,048,576 characters]"): a long line costs the box as much as many short ones.
  int PASTE_THRESHOLD_CHARACTERS = 4000;

  // The marker to insert in place of `pasted` (stored under it), or none when the paste is
  // empty or short and goes into the box in full.
  std::optional<std::string> fold(std::string pasted);

  // `text` with every intact marker replaced by its paste, markers handled in paste order.
  std::string restore(std::string_view text) const;

  // Drops the pastes whose marker no longer occurs whole in `current_text`; numbers of dropped
  // pastes are not given out again.
  void clear_if_modified(std::string_view current_text);

  // Forgets every paste and restarts the numbering at 1 (the box was cleared).
  void reset();

  // (marker, pasted text) in paste order.
  const std::vector<std::pair<std::string, std::string>>& pastes() const { return pastes_; }

 private:
  std::vector<std::pair<std::string, std::string>> pastes_;
  int next_paste_number_ = 1;
};

}  // namespace vilmep
