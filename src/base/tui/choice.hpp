// Choice: a question answered with a single key out of a few, such as "y" or "n".
//
//   tui::Choice choice({"Y", "g", "d"});            // kept in lower case
//   if (auto k = choice.pick(event)) answer(*k);   // "y" for a "Y" or "y" key press
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/tui/keys.hpp"

namespace tui {

class Choice {
 public:
  // The offered keys, lower-cased; none offered means "y" and "n".
  explicit Choice(std::vector<std::string> keys = {});

  const std::vector<std::string>& keys() const noexcept { return keys_; }
  // The offered key that `key` names (compared in lower case), or nothing.
  std::optional<std::string> pick(const KeyEvent& key) const;

 private:
  std::vector<std::string> keys_;
};

}  // namespace tui
