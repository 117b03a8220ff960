// Choice: a question answered with a single key out of a few, such as "y" or "n", typed after the
// question appeared.
//
//   tui::Choice choice({"Y", "g", "d"}, app.mark_fresh_keys());   // kept in lower case
//   if (auto k = choice.pick(event)) answer(*k);   // "y" for a "Y" or "y" key press
//
// A key received when the question appeared or before (typed ahead, or still waiting to be read:
// App::mark_fresh_keys) answers nothing; neither does pasted text, which comes as no key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/tui/keys.hpp"

namespace tui {

class Choice {
 public:
  // The offered keys, lower-cased; none offered means "y" and "n". `asked_at`: when the question
  // appeared (by default, keys of any time answer).
  explicit Choice(std::vector<std::string> keys = {},
                  KeyEvent::Clock::time_point asked_at = KeyEvent::Clock::time_point::min());

  const std::vector<std::string>& keys() const noexcept { return keys_; }
  // The offered key that `key` names (compared in lower case) when it was received after the
  // question appeared, or nothing.
  std::optional<std::string> pick(const KeyEvent& key) const;

 private:
  std::vector<std::string> keys_;
  KeyEvent::Clock::time_point asked_at_;
};

}  // namespace tui
