// The App on the in-memory screen: layout of log over input, key and paste routing, resizing,
// rendering.
#include "base/tui/app.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "tests/support/eventually.hpp"

namespace {

using tui::Columns;

class TuiApp : public ::testing::Test {
 protected:
  TuiApp() : screen_(tui::Size{Columns(40), 12}), app_(screen_) {}

  void press(const std::string& name) {
    std::optional<std::string> ch;
    if (name.size() == 1) ch = name;
    aio::run(app_.dispatch(tui::KeyEvent(name, ch)));
  }
  void paste(const std::string& text) { aio::run(app_.dispatch(tui::PasteEvent(text))); }

  tui::MemoryScreen screen_;
  tui::App app_;
  std::vector<std::string> seen_;  // what the handlers saw, in order
};

TEST(TuiLayout, InputMaximaFollowTheTerminalHeight) {
  struct Case {
    int rows;
    tui::InputHeights want;
  };
  for (const Case& c : {Case{40, {20, 18}}, Case{24, {12, 10}}, Case{25, {12, 10}},
                        Case{26, {13, 11}}, Case{10, {12, 10}}}) {
    EXPECT_EQ(tui::input_max_heights(c.rows), c.want) << c.rows;
  }
}

TEST_F(TuiApp, LogAboveABandAsTallAsTheInput) {
  for (int i = 0; i < 20; ++i)
    app_.log().write(tui::Text("line " + std::to_string(i)));
  app_.input().set_text("typed");
  app_.render_now();
  std::vector<std::string> want = {"",         " line 13", " line 14", " line 15",
                                   " line 16", " line 17", " line 18", " line 19",
                                   "",         "",         " typed",   ""};
  EXPECT_EQ(screen_.lines(), want);
  EXPECT_EQ(screen_.cursor(), (tui::CellPos{10, Columns(1)}));
  EXPECT_EQ(screen_.frame().at(10, Columns(1)).style.bg, tui::Color::rgb(0x2f, 0x2f, 0x2f));
  EXPECT_EQ(screen_.frame().at(9, Columns(1)).style.bg, tui::Color::rgb(0x3f, 0x3f, 0x3f));
  EXPECT_EQ(screen_.frame().at(1, Columns(1)).style.fg, tui::Color::rgb(0xff, 0xff, 0xff));
}

TEST_F(TuiApp, TheBandGrowsWithTheTextUpToItsMaxima) {
  screen_.set_size(tui::Size{Columns(40), 24});
  app_.resize(screen_.size());
  std::string many;
  for (int i = 0; i < 15; ++i)
    many += "row " + std::to_string(i) + "\n";
  app_.input().set_text(many);
  app_.input().set_cursor(tui::Location{15, 0});
  app_.render_now();
  // 10 rows of text (the input's maximum) plus padding: the band takes the lower 12 rows.
  EXPECT_EQ(screen_.row_text(11), "");
  EXPECT_EQ(screen_.row_text(13), " row 6");
  EXPECT_EQ(screen_.row_text(22), "");  // the cursor's empty last row
  app_.set_band_max_height(5);
  app_.render_now();
  EXPECT_EQ(screen_.row_text(19), "");
  EXPECT_EQ(screen_.row_text(20), " row 13");
  EXPECT_EQ(screen_.row_text(22), "");
}

TEST_F(TuiApp, KeysGoToTheInputHandlerThenTheTextAreaThenTheApplication) {
  app_.set_input_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("input:" + k.key());
    if (k.key() == "x") k.prevent_default();
    if (k.key() == "ctrl+r") {
      k.prevent_default();
      k.stop();
    }
    co_return;
  });
  app_.set_app_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("app:" + k.key());
    co_return;
  });
  for (const char* k : {"a", "x", "ctrl+r", "ctrl+q", "left"})
    press(k);
  EXPECT_EQ(app_.input().text(), "a");  // "x" was prevented; "left" moved the cursor
  EXPECT_EQ(app_.input().cursor(), (tui::Location{0, 0}));
  std::vector<std::string> want = {"input:a",      "input:x",    "app:x",     "input:ctrl+r",
                                   "input:ctrl+q", "app:ctrl+q", "input:left"};
  EXPECT_EQ(seen_, want);
}

TEST_F(TuiApp, WhileTheInputIsDisabledKeysStillReachTheApplication) {
  app_.set_input_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("input:" + k.key());
    co_return;
  });
  app_.set_app_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("app:" + k.key());
    co_return;
  });
  app_.input().set_disabled(true);
  press("a");
  press("ctrl+r");
  paste("pasted");
  EXPECT_EQ(seen_, (std::vector<std::string>{"app:a", "app:ctrl+r"}));
  EXPECT_EQ(app_.input().text(), "");
}

TEST_F(TuiApp, PastesGoToTheHandlerAndThenIntoTheTextArea) {
  app_.set_input_paste_handler([this](tui::PasteEvent& p) {
    seen_.push_back(p.text());
    if (p.text().size() > 5) {
      p.prevent_default();
      p.stop();
      app_.input().insert("[folded]");
    }
  });
  paste("one\ntwo");
  paste("x\ny");
  EXPECT_EQ(app_.input().text(), "[folded]x\ny");
  EXPECT_EQ(seen_, (std::vector<std::string>{"one\ntwo", "x\ny"}));
}

TEST_F(TuiApp, PrintedControlSequencesClearNothing) {
  app_.log().write(tui::Text("before"));
  app_.log().write(tui::Text("x\x1b[2J\x1b[Hy\x1b]8;;http://evil\x07z"));
  app_.render_now();
  EXPECT_TRUE(screen_.contains("before"));
  EXPECT_TRUE(screen_.contains("xyz"));
  for (const std::string& row : screen_.lines())
    EXPECT_EQ(row.find('\x1b'), std::string::npos);
}

TEST_F(TuiApp, ResizeRewrapsAndReportsTheNewSize) {
  std::optional<tui::Size> reported;
  app_.set_resize_handler([&](tui::Size s) { reported = s; });
  app_.log().write(tui::Text("alpha beta gamma delta"));
  app_.render_now();
  EXPECT_EQ(screen_.row_text(1), " alpha beta gamma delta");
  screen_.set_size(tui::Size{Columns(14), 8});
  app_.resize(screen_.size());
  app_.render_now();
  EXPECT_EQ(reported, screen_.size());
  EXPECT_EQ(screen_.frame().size(), screen_.size());
  EXPECT_EQ(screen_.row_text(1), " alpha beta");
  EXPECT_EQ(screen_.row_text(2), " gamma delta");
}

TEST_F(TuiApp, LogKeysScrollTheLogEvenWhileTheInputIsDisabled) {
  for (int i = 0; i < 30; ++i)
    app_.log().write(tui::Text("line " + std::to_string(i)));
  app_.render_now();
  EXPECT_EQ(screen_.row_text(7), " line 29");
  app_.input().set_disabled(true);
  press("shift+pageup");
  app_.render_now();
  EXPECT_EQ(screen_.row_text(7), " line 23");
  press("shift+down");
  app_.render_now();
  EXPECT_EQ(screen_.row_text(7), " line 24");
}

TEST_F(TuiApp, TheWheelScrollsTheLogAndNeverReachesTheInputOrItsHandlers) {
  app_.set_input_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("input:" + k.key());
    co_return;
  });
  app_.set_app_key_handler([this](tui::KeyEvent& k) -> aio::Awaitable<void> {
    seen_.push_back("app:" + k.key());
    co_return;
  });
  for (int i = 0; i < 30; ++i)
    app_.log().write(tui::Text("line " + std::to_string(i)));
  app_.input().set_text("one\ntwo");  // a band of four rows: the log's last row is row 6
  app_.input().set_cursor({1, 1});
  app_.render_now();
  EXPECT_EQ(screen_.row_text(6), " line 29");
  press("wheelup");
  press("wheelup");
  app_.render_now();
  EXPECT_EQ(screen_.row_text(6), " line 23");
  press("wheeldown");
  app_.render_now();
  EXPECT_EQ(screen_.row_text(6), " line 26");
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(app_.input().text(), "one\ntwo");
  EXPECT_EQ(app_.input().cursor(), (tui::Location{1, 1}));
}

TEST_F(TuiApp, ADisabledInputIsDrawnAtItsOpacity) {
  app_.input().set_disabled(true);
  app_.input().set_background(tui::Color::rgb(0x40, 0x40, 0x40));
  app_.input().set_opacity(0.5);
  app_.input().set_text("Working...");
  app_.render_now();
  const tui::Cell& cell = screen_.frame().at(10, Columns(1));
  EXPECT_EQ(cell.glyph, "W");
  EXPECT_EQ(cell.style.bg, tui::Color::rgb(0x40, 0x40, 0x40));
  EXPECT_EQ(cell.style.fg, tui::Color::rgb(0x9f, 0x9f, 0x9f));
  EXPECT_FALSE(screen_.cursor());
}

TEST_F(TuiApp, TypingChangesOnlyTheInputRow) {
  for (int i = 0; i < 20; ++i)
    app_.log().write(tui::Text("line " + std::to_string(i)));
  app_.render_now();
  press("a");
  app_.render_now();
  EXPECT_EQ(screen_.rows_changed(), 1);
  EXPECT_EQ(screen_.row_text(10), " a");
  app_.resize(screen_.size());
  app_.render_now();
  EXPECT_EQ(screen_.rows_changed(), 12) << "a resize draws everything";
}

TEST_F(TuiApp, TinyScreensDrawWithoutFault) {
  app_.log().write(tui::Text("日本語 text \U0001F918"));
  app_.input().set_text("input 日本");
  for (tui::Size s : {tui::Size{Columns(0), 0}, tui::Size{Columns(1), 1}, tui::Size{Columns(3), 2},
                      tui::Size{Columns(2), 5}, tui::Size{Columns(5), 3}}) {
    screen_.set_size(s);
    app_.resize(s);
    app_.render_now();
    EXPECT_EQ(screen_.frame().size(), s);
  }
}

TEST_F(TuiApp, RenderingIsCoalescedAndAfterRefreshCallbacksRunAfterIt) {
  aio::run([](tui::App& app) -> aio::Awaitable<void> {
    aio::Task<void> renderer = aio::spawn(app.run_renderer(), "render");
    co_await aio::yield_now();
    int before = app.renders();
    bool called = false;
    bool ran_after = false;
    app.log().write(tui::Text("one"));
    app.input().insert("two");
    app.call_after_refresh([&] {
      called = true;
      ran_after = app.renders() == before + 1;
    });
    EXPECT_TRUE(co_await test_support::co_eventually([&] { return called; }));
    EXPECT_EQ(app.renders(), before + 1);
    EXPECT_TRUE(ran_after);
    renderer.cancel();
  }(app_));
  EXPECT_TRUE(screen_.contains("one"));
  EXPECT_TRUE(screen_.contains("two"));
}

}  // namespace
