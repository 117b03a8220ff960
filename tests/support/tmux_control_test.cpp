// The screen of a tmux session read through its control-mode client: the same bytes the
// command-line client prints, plain and with colours, whatever the rows hold; once the server
// is gone, what the command-line client says.
#include "tests/support/tmux_control.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace test_support {
namespace {

TEST(TmuxControl, TheScreenIsWhatTheCommandLineClientPrints) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is missing";
  vilmep::testing::TempDir dir;
  TmuxSession tmux({.cols = 60, .rows = 8, .cwd = dir.path()});
  EXPECT_EQ(tmux.tmux("list-clients -F '#{client_control_mode}'"), "1\n")
      << "the session has its control client";
  // Rows that read like the client's own framing, colours, wide characters and trailing blanks.
  tmux.run(
      "printf '\\033[31mred\\033[0m \\303\\251 \\342\\234\\223 tab\\tx  \\n%%end 1 2 1\\n"
      "%%error 1 2 1\\n%%begin 1 2 1\\n\\101LL SHOWN\\n'");
  ASSERT_TRUE(tmux.wait_for("ALL SHOWN")) << tmux.screen();
  EXPECT_EQ(tmux.screen(), tmux.tmux("capture-pane -p -t t"));
  EXPECT_EQ(tmux.styled_screen(), tmux.tmux("capture-pane -p -e -t t"));
  EXPECT_NE(tmux.styled_screen().find("\x1b[31mred"), std::string::npos) << tmux.styled_screen();

  tmux.tmux("kill-server");
  // kill-server returns before the server has closed its socket; a client that connects in that
  // moment hears "server exited unexpectedly". Wait for the server to be gone for good.
  std::string gone;
  for (int tries = 0; tries < 200; ++tries) {
    gone = tmux.tmux("capture-pane -p -t t");
    if (gone.find("no server running") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(gone.find("no server running"), std::string::npos) << gone;
  EXPECT_EQ(tmux.screen(), gone);
}

}  // namespace
}  // namespace test_support
