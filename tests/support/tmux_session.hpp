// A program on a real terminal for end-to-end tests: a detached tmux session of a given size on a
// server of its own, with a shell in a chosen folder. Keys, text and bracketed pastes go in
// through tmux; the screen comes back through capture-pane, asked through a control-mode client.
//
//   TmuxSession tmux({.cols = 100, .rows = 30, .cwd = project});
//   tmux.run("HOME=/tmp/h " VILMEP_BINARY);             // typed into the shell, then Enter
//   ASSERT_TRUE(tmux.wait_for("Welcome to Vilmep!")) << tmux.screen();
//   tmux.type("/help");  tmux.keys("C-s");  tmux.paste("one\ntwo");  tmux.resize(100, 40);
//
// Waits poll the screen until a generous deadline, so they pass on a loaded machine and end as
// soon as the text shows. The session's shell inherits the test's environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/tmux_control.hpp"

namespace test_support {

class TmuxSession {
 public:
  static constexpr std::chrono::milliseconds kAfterPaste{1600};
  static constexpr std::chrono::milliseconds kBeforeAnswer{1000};

  struct Options {
    int cols = 100;
    int rows = 30;
    std::filesystem::path cwd = std::filesystem::current_path();
  };

  static bool available();

  explicit TmuxSession(Options options);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Runs a tmux command on this session's server and answers its output.
  std::string tmux(const std::string& args);

  // Types `command` into the pane's shell and presses Enter.
  void run(const std::string& command);
  // Types `text` literally.
  void type(const std::string& text);
  // Presses `key` as a person answers a single-key question: on its own, once the question has
  // been shown for kBeforeAnswer (a key sooner answers nothing).
  void answer(const std::string& key);
  // Sends tmux key names ("Enter", "C-s", "Tab", "Up").
  void keys(const std::string& names);
  // Sends raw bytes to the program (a terminal's report, such as a mouse event).
  void send_bytes(const std::string& bytes);
  // Pastes `text` as the terminal does with bracketed paste on, then leaves the input quiet for
  // kAfterPaste: keys sent sooner may reach a busy program in the same read as the paste's end
  // mark, and then count as pasted.
  void paste(const std::string& text);
  // The same for the content of `file`, for pastes too large for a command line.
  void paste_file(const std::filesystem::path& file);
  void resize(int cols, int rows);

  // The pane's rows, plain, or with the colours as escape sequences.
  std::string screen();
  std::string styled_screen();

  // Waits until the screen shows `needle` (or, with `present` false, no longer does).
  bool wait_for(const std::string& needle, bool present = true,
                std::chrono::seconds patience = std::chrono::seconds(60));

 private:
  // capture-pane through the control client, or through a client of its own once that is gone.
  std::string capture(const std::string& args);

  std::string socket_;
  std::unique_ptr<TmuxControl> control_;
};

// `s` quoted for the shell.
std::string shell_quote(const std::string& s);

}  // namespace test_support
