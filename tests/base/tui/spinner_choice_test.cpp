// The spinner's frames and timing, and single-key choices.
#include <chrono>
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

}  // namespace
