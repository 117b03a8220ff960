// Choice: a question answered with a single key out of a few, such as "y" or "n", and the one rule
// by which every such question takes a key.
//
//   app.open_question([&](auto shown) { choice = tui::Choice({"Y", "g", "d"}, shown); });
//   tui::Choice choice({"Y", "g", "d"}, std::nullopt);   // kept in lower case; not yet shown
//   tui::Choice::Verdict v = choice.judge(event);
//   if (v.key) answer(*v.key);               // "y" for a "Y" or "y" key press
//   else if (v.ignored) tell(*v.ignored);    // shown as ignored, never taken
//   app.close_question();                    // once answered or abandoned
//
// A key answers only when it arrived alone and as an answer:
//   - never pasted text: a paste comes as no key, and keys that came after a paste's end mark in
//     its burst (KeyEvent::after_paste) may have been pasted;
//   - not one of several keys or pastes in one burst (reads less than kBurstGap apart, one read
//     included): text typed ahead, or pasted by a terminal without bracketed paste; while a
//     question is open the terminal loop holds keys until their burst is over to count it;
//   - not received before the question had been shown for kShownFor, counted from the frame that
//     drew it: a key typed ahead (still waiting unread when it was drawn: App::open_question), or
//     a second press meant for the question before.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/tui/keys.hpp"

namespace tui {

class Choice {
 public:
  // Input events that arrive less than this apart form one burst.
  static constexpr std::chrono::milliseconds kBurstGap{100};
  // How long a question is shown before a key can answer it.
  static constexpr std::chrono::milliseconds kShownFor{500};

  // Why input answered nothing.
  enum class Ignored { kPasted, kTogether, kEarly };
  struct Verdict {
    std::optional<std::string> key;  // the offered key taken
    std::optional<Ignored> ignored;  // or why a typed character was not taken
  };

  // The offered keys, lower-cased; none offered means "y" and "n". `shown_at`: when the frame
  // that showed the question was drawn, none while it is not drawn yet (by default, keys of any
  // time answer).
  explicit Choice(
      std::vector<std::string> keys = {},
      std::optional<KeyEvent::Clock::time_point> shown_at = KeyEvent::Clock::time_point::min());

  const std::vector<std::string>& keys() const noexcept { return keys_; }
  // The offered key that `key` names (compared in lower case) when the rule above lets it answer;
  // for a printable key it does not let answer, why. Keys that type nothing are neither.
  Verdict judge(const KeyEvent& key) const;
  // The offered key taken, or nothing.
  std::optional<std::string> pick(const KeyEvent& key) const { return judge(key).key; }

 private:
  std::vector<std::string> keys_;
  std::optional<KeyEvent::Clock::time_point> shown_at_;
};

}  // namespace tui
