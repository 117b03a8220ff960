// A tmux client in control mode, attached to one session of one tmux server and kept for the
// session's length: a command written to it is answered by the server without a process of its
// own, so that a test can look at the screen as often as it waits without spending a process
// start (two, with the shell) on every look.
//
//   std::unique_ptr<TmuxControl> control = TmuxControl::attach("vilmep-e2e-1", "t");
//   if (control) std::optional<std::string> screen = control->command("capture-pane -p -t t");
//
// The answer is the command's output as the command-line client prints it (an error's text
// likewise); none once the client is gone (the server or the session ended), and then never again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace test_support {

class TmuxControl {
 public:
  // A client attached to `session` on the server of `socket`; null when none could attach.
  static std::unique_ptr<TmuxControl> attach(const std::string& socket, const std::string& session);
  ~TmuxControl();
  TmuxControl(const TmuxControl&) = delete;
  TmuxControl& operator=(const TmuxControl&) = delete;

  // Runs one tmux command (in tmux's own syntax) and answers its output, each line ended by "\n".
  std::optional<std::string> command(const std::string& command);

 private:
  TmuxControl(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  // The next line the client printed, without its end; none when it ended or said nothing in time.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline);
  void end();

  pid_t pid_ = -1;
  int fd_ = -1;  // the test's end of the socket the client reads and prints on
  std::string pending_;
};

}  // namespace test_support
