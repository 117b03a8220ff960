/*
 * Decides whether a key answers a single-key question, testing for pasted, early and bunched keys,
 * in that order, before looking the key up among the lowercased choices.
 */
#include "base/tui/choice.hpp"

#include <algorithm>

#include "base/text/pystr.hpp"

namespace tui {

Choice::Choice(std::vector<std::string> keys, std::optional<KeyEvent::Clock::time_point> shown_at)
    : shown_at_(shown_at) {
  for (const std::string& k : keys)
    keys_.push_back(text::to_lower(k));
  if (keys_.empty()) keys_ = {"y", "n"};
}

Choice::Verdict Choice::judge(const KeyEvent& key) const {
  if (!key.is_printable()) return {};
  if (key.after_paste()) return {.ignored = Ignored::kPasted};
  // Without a shown time, a printable key that was not pasted counts as early; time_point::min()
  // switches this check off.
  if (!shown_at_ || (*shown_at_ != KeyEvent::Clock::time_point::min() &&
                     key.received() < *shown_at_ + kShownFor)) {
    return {.ignored = Ignored::kEarly};
  }
  if (key.burst() > 1) return {.ignored = Ignored::kTogether};
  std::string name = text::to_lower(key.key());
  if (std::find(keys_.begin(), keys_.end(), name) == keys_.end()) return {};
  return {.key = name};
}

}  // namespace tui
