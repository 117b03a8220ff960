#include "base/tui/choice.hpp"

#include <algorithm>

#include "base/text/pystr.hpp"

namespace tui {

Choice::Choice(std::vector<std::string> keys, KeyEvent::Clock::time_point asked_at)
    : asked_at_(asked_at) {
  for (const std::string& k : keys)
    keys_.push_back(text::to_lower(k));
  if (keys_.empty()) keys_ = {"y", "n"};
}

std::optional<std::string> Choice::pick(const KeyEvent& key) const {
  if (key.received() <= asked_at_) return std::nullopt;
  std::string name = text::to_lower(key.key());
  if (std::find(keys_.begin(), keys_.end(), name) == keys_.end()) return std::nullopt;
  return name;
}

}  // namespace tui
