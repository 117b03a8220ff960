// End to end on a real terminal: the demo program (tests/programs/tui_demo.cpp) runs in a tmux
// pane; keys, pastes and resizes go in through tmux, the screen comes back through capture-pane,
// and `stty -a` taken before and after shows the terminal restored however the program ended.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"

namespace {

using vilmep::testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class TuiTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "tmux is not installed";
    // A socket of its own per test: a server killed by the previous test may still be going
    // away, and a new session must never attach to it.
    static int sessions = 0;
    socket_ = "vilmep-tui-test-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
    tmux("new-session -d -s t -x 80 -y 24 " + quote("env PS1='$ ' sh"));
  }

  void TearDown() override {
    if (socket_.empty()) return;
    tmux("kill-server");
  }

  std::string tmux(const std::string& args) {
    std::string command = "tmux -L " + socket_ + " -f /dev/null " + args + " 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    ::pclose(p);
    return out;
  }
  void type(const std::string& text) { tmux("send-keys -t t -l " + quote(text)); }
  void keys(const std::string& names) { tmux("send-keys -t t " + names); }
  std::string screen() { return tmux("capture-pane -p -t t"); }

  // Waits until the screen shows `needle` (or, with `present` false, no longer shows it).
  ::testing::AssertionResult wait_for(const std::string& needle, bool present = true) {
    return test_support::eventually(
        [&] { return (screen().find(needle) != std::string::npos) == present; });
  }

  // Runs the demo from the pane's shell, between two `stty -a` (window size left out).
  void start_demo() {
    std::string stty = "stty -a | sed 's/rows [0-9]*; columns [0-9]*;//' > ";
    // A sanitizer runtime keeps its own signal stack unless told not to: without it, the
    // program's own must carry the crash handlers.
    type(stty + (dir_ / "before").string() + "; ASAN_OPTIONS=\"$ASAN_OPTIONS:use_sigaltstack=0\" " +
         VILMEP_TUI_DEMO + " " + (dir_ / "pid").string() + "; " + stty + (dir_ / "after").string() +
         "; touch " + (dir_ / "ended").string());
    keys("Enter");
    ASSERT_TRUE(wait_for("tui demo ready")) << screen();
  }

  void expect_terminal_restored() {
    // Generous: a sanitizer's crash report may take a while to write.
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(dir_ / "ended"); })) << screen();
    std::string before = read_file(dir_ / "before");
    EXPECT_NE(before.find("icanon"), std::string::npos) << before;
    EXPECT_EQ(read_file(dir_ / "after"), before);
    EXPECT_EQ(screen().find("tui demo ready"), std::string::npos) << "the alternate screen is left";
  }

  vilmep::testing::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  std::string socket_;
};

TEST_F(TuiTmux, TypesPastesResizesScrollsAndQuits) {
  start_demo();
  type("first line");
  keys("Enter");
  type("second 日本 line");
  ASSERT_TRUE(wait_for(" second 日本 line"));
  keys("C-s");
  ASSERT_TRUE(wait_for(" first line\n second 日本 line\n")) << screen();

  tmux("set-buffer -b p " + quote("pasted one\npasted two\npasted three"));
  tmux("paste-buffer -p -b p -t t");
  ASSERT_TRUE(wait_for("pasted 3 lines")) << screen();
  ASSERT_TRUE(wait_for(" pasted one\n pasted two\n pasted three")) << screen();
  keys("C-s");

  tmux("resize-window -t t -x 60 -y 20");
  ASSERT_TRUE(wait_for("size 60x20")) << screen();

  type("/lines 100");
  keys("C-s");
  ASSERT_TRUE(wait_for(" line 99\n")) << screen();
  keys("S-PPage");
  ASSERT_TRUE(wait_for(" line 99\n", /*present=*/false)) << screen();
  EXPECT_NE(screen().find(" line 84\n"), std::string::npos) << screen();
  keys("S-NPage");
  ASSERT_TRUE(wait_for(" line 99\n")) << screen();

  type("/evil");
  keys("C-s");
  ASSERT_TRUE(wait_for("evil[xyz]")) << screen();
  EXPECT_NE(screen().find(" line 98\n"), std::string::npos) << "nothing was cleared\n" << screen();

  keys("C-q");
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
    type(command);
    keys("C-s");
    expect_terminal_restored();
    fs::remove(dir_ / "ended");
  }
}

}  // namespace
