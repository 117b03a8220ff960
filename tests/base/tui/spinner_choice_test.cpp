// The spinner's frames and timing, and single-key choices.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/spinner.hpp"
#include "base/tui/width.hpp"

#include "tests/support/eventually.hpp"

namespace {

TEST(TuiSpinner, FramesAreTwoColumnsAndComeRound) {
  tui::Spinner spinner;
  EXPECT_EQ(spinner.frame(), "\u288E ");
  for (std::string_view f : tui::kBrailleSpinner) {
    EXPECT_EQ(tui::display_width(f), tui::Columns(2)) << f;
    EXPECT_EQ(spinner.frame(), f);
    spinner.advance();
  }
  EXPECT_EQ(spinner.frame(), tui::kBrailleSpinner[0]);
}

TEST(TuiSpinner, ShowsAFrameEveryIntervalUntilCancelled) {
  std::vector<std::string> shown;
  std::chrono::steady_clock::duration took{};
  aio::run([](std::vector<std::string>& shown,
              std::chrono::steady_clock::duration& took) -> aio::Awaitable<void> {
    tui::Spinner spinner;
    const auto start = std::chrono::steady_clock::now();
    aio::Task<void> t = aio::spawn(spinner.run([&](std::string_view f) { shown.emplace_back(f); }));
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return shown.size() >= 3; }));
    took = std::chrono::steady_clock::now() - start;
    t.cancel();
    EXPECT_THROW(co_await t, aio::Cancelled);
  }(shown, took));
  // The first frame at once, then one each interval: three frames take two intervals at least.
  EXPECT_GE(took, 2 * tui::Spinner::kInterval);
  ASSERT_GE(shown.size(), 3u);
  for (std::size_t i = 0; i < shown.size(); ++i)
    EXPECT_EQ(shown[i], tui::kBrailleSpinner[i]);
}

TEST(TuiChoice, PicksOfferedKeysInEitherCase) {
  tui::Choice choice({"Y", "g", "D", "r"});
  EXPECT_EQ(choice.keys(), (std::vector<std::string>{"y", "g", "d", "r"}));
  EXPECT_EQ(choice.pick(tui::KeyEvent("Y", "Y")), "y");
  EXPECT_EQ(choice.pick(tui::KeyEvent("g", "g")), "g");
  EXPECT_EQ(choice.pick(tui::KeyEvent("x", "x")), std::nullopt);
  EXPECT_EQ(choice.pick(tui::KeyEvent("ctrl+r")), std::nullopt);
  EXPECT_EQ(tui::Choice().keys(), (std::vector<std::string>{"y", "n"}));
}

// A key answers only when it came alone and after the question had been shown for a moment;
// a typed character the rule refuses says why, keys that type nothing answer nothing.
TEST(TuiChoice, TakesOnlyAKeyThatCameAloneAfterTheQuestionWasShown) {
  using Ignored = tui::Choice::Ignored;
  using std::chrono::milliseconds;
  const auto asked = tui::KeyEvent::Clock::now();
  const tui::Choice choice({"y", "n"}, asked);
  struct Case {
    const char* description;
    std::string key;
    tui::KeyEvent::Clock::duration after;  // received this long after the question appeared
    std::size_t burst;
    std::optional<std::string> taken;
    std::optional<Ignored> ignored;
  };
  const milliseconds later = tui::Choice::kShownFor + milliseconds(1);
  for (const Case& c : {
           Case{"alone, after the question settled", "Y", later, 1, "y", std::nullopt},
           Case{"typed ahead", "y", -milliseconds(5), 1, std::nullopt, Ignored::kEarly},
           Case{"as the question appeared", "y", milliseconds(0), 1, std::nullopt, Ignored::kEarly},
           Case{"a second press meant for the question before", "y", milliseconds(300), 1,
                std::nullopt, Ignored::kEarly},
           Case{"one of several in a burst", "y", later, 2, std::nullopt, Ignored::kTogether},
           Case{"alone but not offered", "x", later, 1, std::nullopt, std::nullopt},
           Case{"a key that types nothing", "enter", milliseconds(0), 3, std::nullopt,
                std::nullopt},
       }) {
    SCOPED_TRACE(c.description);
    tui::KeyEvent key = c.key == "enter" ? tui::KeyEvent(c.key) : tui::KeyEvent(c.key, c.key);
    key.set_received(asked + c.after);
    key.set_burst(c.burst);
    const tui::Choice::Verdict verdict = choice.judge(key);
    EXPECT_EQ(verdict.key, c.taken);
    EXPECT_EQ(verdict.ignored, c.ignored);
  }
  // A key held after a paste's end mark may have been pasted; a question not drawn yet takes none.
  tui::KeyEvent held("y", "y");
  held.set_received(asked + later);
  held.set_after_paste();
  EXPECT_EQ(choice.judge(held).ignored, Ignored::kPasted);
  tui::KeyEvent typed("y", "y");
  typed.set_received(asked + later);
  EXPECT_EQ(tui::Choice({"y"}, std::nullopt).judge(typed).ignored, Ignored::kEarly);
}

}  // namespace
