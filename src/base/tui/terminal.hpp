// Terminal: the process's controlling terminal in raw mode for a full-screen program, restored on
// every way out; and TerminalScreen, the back end that shows frames on it.
//
//   tui::Terminal terminal;                 // raw mode, alternate screen, paste and key modes
//   tui::TerminalScreen screen(terminal);   // a Backend
//   ...                                     // (see terminal_loop.hpp for running an App)
//   // leaving the scope restores the terminal exactly as it was
//
// Raw mode turns off echo, line editing, signal keys and flow control (so ctrl+c, ctrl+z,
// ctrl+s and ctrl+q arrive as keys). The terminal is opened as /dev/tty, twice: one descriptor
// for writing (blocking) and one for reading, which the input loop may make non-blocking without
// touching standard input or output. Bracketed paste, the kitty keyboard protocol (level 1,
// "disambiguate"), xterm's modifyOtherKeys (level 1) and SGR mouse reports are requested; terminals
// that lack them ignore the requests and keys arrive in the plain forms.
//
// Restoration: the destructor, restore(), an exit() through atexit, and the signals SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT (a crash, an abort,
// std::terminate) all put back the saved terminal settings and leave the alternate screen; a
// signal is then raised again with its previous handler, so the process ends as it would have.
// The handlers run on an alternate signal stack (given to the thread that opens the Terminal,
// unless it has one), so a stack overflow on that thread restores the terminal too.
// Only one Terminal may exist at a time. Loop-thread only, except what the signal handlers do.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/tui/ansi_renderer.hpp"
#include "base/tui/backend.hpp"
#include "base/tui/units.hpp"

namespace tui {

class TerminalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The terminal has gone (its window closed, its session ended): its input reached its end, or
// it refuses output. Not a fault of the program: it ends as the hang-up signal asks.
class TerminalHangup : public TerminalError {
 public:
  TerminalHangup() : TerminalError("the terminal hung up") {}
};

struct TerminalOptions {
  bool alternate_screen = true;
  bool bracketed_paste = true;
  bool enhanced_keys = true;  // kitty keyboard protocol and modifyOtherKeys, for ctrl+enter
  // Mouse reporting in SGR form, for the wheel: the wheel scrolls the log instead of arriving as
  // arrow keys; terminals keep their own selection on shift+drag.
  bool mouse_wheel = true;
};

class Terminal {
 public:
  // Opens /dev/tty and switches it to raw mode. Throws TerminalError when there is no terminal,
  // when another Terminal is active, or when its settings cannot be changed.
  explicit Terminal(TerminalOptions options = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Puts the terminal back as it was; later calls do nothing.
  void restore() noexcept;

  // A descriptor for reading keys; owned by the Terminal (duplicate it to hand it on).
  int input_fd() const noexcept { return in_fd_; }
  // The window size (80 x 24 when the terminal does not say).
  Size size() const;
  // Writes all of `bytes`. Throws TerminalError when the terminal is gone.
  void write(std::string_view bytes);
  ColorMode color_mode() const noexcept { return color_mode_; }

 private:
  int out_fd_ = -1;
  int in_fd_ = -1;
  ColorMode color_mode_;
};

class TerminalScreen final : public Backend {
 public:
  explicit TerminalScreen(Terminal& terminal)
      : terminal_(terminal), renderer_(terminal.color_mode()) {}

  Size size() const override { return terminal_.size(); }
  void present(const Frame& frame, std::optional<CellPos> cursor) override;
  void invalidate() override { renderer_.invalidate(); }

 private:
  Terminal& terminal_;
  AnsiRenderer renderer_;
};

}  // namespace tui
