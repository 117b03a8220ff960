#include "base/tui/terminal.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tui {
namespace {

constexpr std::array<int, 9> kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                                  SIGBUS, SIGFPE,  SIGILL, SIGABRT};

// What the signal handlers and the exit hook need, in plain data they may touch. Written only
// while no Terminal is active (before `active` is set), read by the handlers.
struct SavedTerminal {
  volatile std::sig_atomic_t active;
  int fd;
  termios settings;
  char restore_bytes[160];
  std::size_t restore_len;
  struct sigaction previous[kRestoringSignals.size()];
};

SavedTerminal g_saved;  // zero-initialised; no constructor runs

// The stack the handlers run on, so that they can run when the thread's own stack is used up.
alignas(16) char g_signal_stack[64 * 1024];

// Async-signal-safe: write(2) and tcsetattr(3) only.
void restore_saved() noexcept {
  if (!g_saved.active) return;
  g_saved.active = 0;
  std::size_t done = 0;
  while (done < g_saved.restore_len) {
    ssize_t n = ::write(g_saved.fd, g_saved.restore_bytes + done, g_saved.restore_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.settings);
}

void on_signal(int sig) {
  int saved_errno = errno;
  restore_saved();
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (kRestoringSignals[i] == sig) ::sigaction(sig, &g_saved.previous[i], nullptr);
  }
  errno = saved_errno;
  // Delivered again once this handler returns (the signal is blocked inside it), now to the
  // previous handler; a fault re-executes the faulting instruction with the same effect.
  ::raise(sig);
}

void restore_at_exit() {
  restore_saved();
}

// Gives the calling thread an alternate signal stack, unless it has one already.
void install_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  stack_t ours{};
  ours.ss_sp = g_signal_stack;
  ours.ss_size = sizeof g_signal_stack;
  ::sigaltstack(&ours, nullptr);
}

void uninstall_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != g_signal_stack ||
      (current.ss_flags & (SS_DISABLE | SS_ONSTACK)) != 0) {
    return;
  }
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
}

void install_handlers() {
  install_signal_stack();
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(kRestoringSignals[i], &sa, &g_saved.previous[i]);
  }
}

void uninstall_handlers() {
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    struct sigaction current {};
    ::sigaction(kRestoringSignals[i], nullptr, &current);
    // A handler installed after ours (an Asio signal_set, say) stays.
    if (current.sa_handler == on_signal) {
      ::sigaction(kRestoringSignals[i], &g_saved.previous[i], nullptr);
    }
  }
  uninstall_signal_stack();
}

std::string enter_sequence(const TerminalOptions& o) {
  std::string s;
  if (o.alternate_screen) s += "\x1b[?1049h";
  s += "\x1b[?7l";  // no automatic wrap at the right margin
  if (o.bracketed_paste) s += "\x1b[?2004h";
  if (o.enhanced_keys) s += "\x1b[>1u\x1b[>4;1m";
  if (o.mouse_wheel) s += "\x1b[?1000h\x1b[?1006h";
  s += "\x1b[0m\x1b[2J\x1b[H";
  return s;
}

std::string leave_sequence(const TerminalOptions& o) {
  std::string s = "\x1b[0m";
  if (o.mouse_wheel) s += "\x1b[?1006l\x1b[?1000l";
  if (o.enhanced_keys) s += "\x1b[<u\x1b[>4m";
  if (o.bracketed_paste) s += "\x1b[?2004l";
  s += "\x1b[?7h\x1b[?25h";
  if (o.alternate_screen) s += "\x1b[?1049l";
  return s;
}

int open_tty() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw TerminalError(std::string("cannot open the terminal /dev/tty: ") + std::strerror(errno));
  }
  return fd;
}

}  // namespace

Terminal::Terminal(TerminalOptions options)
    : color_mode_(color_mode_from_env(std::getenv("COLORTERM"))) {
  if (g_saved.active) throw TerminalError("a terminal session is already active");
  out_fd_ = open_tty();
  termios saved{};
  if (::tcgetattr(out_fd_, &saved) != 0) {
    int err = errno;
    ::close(out_fd_);
    throw TerminalError(std::string("cannot read the terminal settings: ") + std::strerror(err));
  }
  in_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (in_fd_ < 0) {
    int err = errno;
    ::close(out_fd_);
    throw TerminalError(std::string("cannot open the terminal /dev/tty: ") + std::strerror(err));
  }

  std::string leave = leave_sequence(options);
  g_saved.fd = out_fd_;
  g_saved.settings = saved;
  std::memcpy(g_saved.restore_bytes, leave.data(), leave.size());
  g_saved.restore_len = leave.size();
  static bool exit_hook_registered = false;
  if (!exit_hook_registered) {
    std::atexit(restore_at_exit);
    exit_hook_registered = true;
  }
  install_handlers();
  g_saved.active = 1;

  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(out_fd_, TCSAFLUSH, &raw) != 0) {
    int err = errno;
    restore();
    throw TerminalError(std::string("cannot switch the terminal to raw mode: ") +
                        std::strerror(err));
  }
  try {
    write(enter_sequence(options));
  } catch (const std::exception&) {
    restore();
    throw;
  }
}

Terminal::~Terminal() {
  restore();
}

void Terminal::restore() noexcept {
  if (out_fd_ < 0) return;
  restore_saved();
  uninstall_handlers();
  ::close(in_fd_);
  ::close(out_fd_);
  in_fd_ = out_fd_ = -1;
}

Size Terminal::size() const {
  winsize ws{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return Size{Columns(80), 24};
  }
  return Size{Columns(ws.ws_col), ws.ws_row};
}

void Terminal::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out_fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (errno == EIO) throw TerminalHangup();
    throw TerminalError(std::string("cannot write to the terminal: ") + std::strerror(errno));
  }
}

void TerminalScreen::present(const Frame& frame, std::optional<CellPos> cursor) {
  std::string bytes = renderer_.render(frame, cursor);
  if (!bytes.empty()) terminal_.write(bytes);
}

}  // namespace tui
