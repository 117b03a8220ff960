// End to end on a real terminal: the demo program (tests/programs/tui_demo.cpp) runs in a tmux
// pane; keys, pastes and resizes go in through tmux, the screen comes back through capture-pane,
// and `stty -a` taken before and after shows the terminal restored however the program ended.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "base/tui/choice.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace {

using vilmep::testing::read_file;

namespace fs = std::filesystem;

class TuiTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    tmux_.emplace(test_support::TmuxSession::Options{.cols = 80, .rows = 24});
  }

  // Runs the demo from the pane's shell, between two `stty -a` (window size left out).
  void start_demo() {
    std::string stty = "stty -a | sed 's/rows [0-9]*; columns [0-9]*;//' > ";
    // A sanitizer runtime keeps its own signal stack unless told not to: without it, the
    // program's own must carry the crash handlers.
    tmux_->type(stty + (dir_ / "before").string() +
                "; ASAN_OPTIONS=\"$ASAN_OPTIONS:use_sigaltstack=0\" " + VILMEP_TUI_DEMO + " " +
                (dir_ / "pid").string() + "; " + stty + (dir_ / "after").string() + "; touch " +
                (dir_ / "ended").string());
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("tui demo ready")) << tmux_->screen();
  }

  void expect_terminal_restored() {
    // Generous: a sanitizer's crash report may take a while to write.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(dir_ / "ended"); }))
        << tmux_->screen();
    std::string before = read_file(dir_ / "before");
    EXPECT_NE(before.find("icanon"), std::string::npos) << before;
    EXPECT_EQ(read_file(dir_ / "after"), before);
    EXPECT_EQ(tmux_->screen().find("tui demo ready"), std::string::npos)
        << "the alternate screen is left";
  }

  vilmep::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  std::optional<test_support::TmuxSession> tmux_;
};

TEST_F(TuiTmux, TypesPastesResizesScrollsAndQuits) {
  start_demo();
  tmux_->type("first line");
  tmux_->keys("Enter");
  tmux_->type("second 日本 line");
  ASSERT_TRUE(tmux_->wait_for(" second 日本 line"));
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for(" first line\n second 日本 line\n")) << tmux_->screen();

  tmux_->paste("pasted one\npasted two\npasted three");
  ASSERT_TRUE(tmux_->wait_for("pasted 3 lines")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for(" pasted one\n pasted two\n pasted three")) << tmux_->screen();
  tmux_->keys("C-s");

  tmux_->resize(60, 20);
  ASSERT_TRUE(tmux_->wait_for("size 60x20")) << tmux_->screen();

  tmux_->type("/lines 100");
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for(" line 99\n")) << tmux_->screen();
  tmux_->keys("S-PPage");
  ASSERT_TRUE(tmux_->wait_for(" line 99\n", /*present=*/false)) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find(" line 84\n"), std::string::npos) << tmux_->screen();
  tmux_->keys("S-NPage");
  ASSERT_TRUE(tmux_->wait_for(" line 99\n")) << tmux_->screen();

  tmux_->type("/evil");
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for("evil[xyz]")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find(" line 98\n"), std::string::npos) << "nothing was cleared\n"
                                                                   << tmux_->screen();

  tmux_->keys("C-q");
  expect_terminal_restored();
}

// A single-key question takes only a key typed after it appeared: one typed while the program
// was busy, still waiting unread when the question appeared, answers nothing; nor do several
// typed at once. The control: a key typed on its own afterwards answers (pressed again while the
// question has not been shown for long enough).
TEST_F(TuiTmux, AQuestionTakesOnlyKeysTypedAfterItAppeared) {
  start_demo();
  tmux_->type("/slowchoice");
  tmux_->keys("C-s");
  tmux_->type("y");
  ASSERT_TRUE(tmux_->wait_for("Press 'Y' or 'N'")) << tmux_->screen();
  std::this_thread::sleep_for(2 * tui::Choice::kShownFor);
  tmux_->send_bytes("yy");
  std::this_thread::sleep_for(2 * tui::Choice::kShownFor);
  EXPECT_EQ(tmux_->screen().find("picked"), std::string::npos) << tmux_->screen();
  for (int i = 0; i < 60 && tmux_->screen().find("picked n") == std::string::npos; ++i) {
    tmux_->type("n");
    tmux_->wait_for("picked n", true, std::chrono::seconds(1));
  }
  ASSERT_TRUE(tmux_->wait_for("picked n")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("picked y"), std::string::npos) << tmux_->screen();
  tmux_->keys("C-q");
  expect_terminal_restored();
}

// An answer followed soon by Enter is taken: the Enter, which types nothing, is no second key of
// a burst.
TEST_F(TuiTmux, AnAnswerFollowedSoonByEnterIsTaken) {
  start_demo();
  tmux_->type("/choice");
  tmux_->keys("C-s");
  ASSERT_TRUE(tmux_->wait_for("Press 'Y' or 'N'")) << tmux_->screen();
  std::this_thread::sleep_for(2 * tui::Choice::kShownFor);
  tmux_->type("y");
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("picked y")) << tmux_->screen();
  tmux_->keys("C-q");
  expect_terminal_restored();
}

TEST_F(TuiTmux, ATerminatingSignalRestoresTheTerminal) {
  start_demo();
  pid_t pid = std::atoi(read_file(dir_ / "pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  expect_terminal_restored();
}

TEST_F(TuiTmux, ACrashRestoresTheTerminal) {
  for (const char* command : {"/crash", "/overflow"}) {
    SCOPED_TRACE(command);
    start_demo();
    tmux_->type(command);
    tmux_->keys("C-s");
    expect_terminal_restored();
    fs::remove(dir_ / "ended");
  }
}

}  // namespace
