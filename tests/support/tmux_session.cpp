#include "tests/support/tmux_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "tests/support/eventually.hpp"

namespace test_support {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool TmuxSession::available() {
  return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

TmuxSession::TmuxSession(Options options) {
  // A server of its own per session: one killed by an earlier test may still be going away.
  static int sessions = 0;
  socket_ = "vilmep-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++sessions);
  tmux("new-session -d -s t -x " + std::to_string(options.cols) + " -y " +
       std::to_string(options.rows) + " -c " + shell_quote(options.cwd.string()) + " " +
       shell_quote("env PS1='$ ' sh"));
  // The window keeps the size asked for, whatever clients attach.
  tmux("set-option -t t window-size manual");
  control_ = TmuxControl::attach(socket_, "t");
}

TmuxSession::~TmuxSession() {
  control_.reset();
  tmux("kill-server");
}

std::string TmuxSession::tmux(const std::string& args) {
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

void TmuxSession::run(const std::string& command) {
  type(command);
  keys("Enter");
}

void TmuxSession::type(const std::string& text) {
  tmux("send-keys -t t -l " + shell_quote(text));
}

void TmuxSession::keys(const std::string& names) {
  tmux("send-keys -t t " + names);
}

void TmuxSession::send_bytes(const std::string& bytes) {
  std::string hex;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += std::string(" ") + buf;
  }
  tmux("send-keys -t t -H" + hex);
}

void TmuxSession::answer(const std::string& key) {
  std::this_thread::sleep_for(kBeforeAnswer);
  type(key);
}

void TmuxSession::paste(const std::string& text) {
  tmux("set-buffer -b p " + shell_quote(text));
  tmux("paste-buffer -p -b p -t t");
  std::this_thread::sleep_for(kAfterPaste);
}

void TmuxSession::paste_file(const std::filesystem::path& file) {
  tmux("load-buffer -b p " + shell_quote(file.string()));
  tmux("paste-buffer -p -b p -t t");
  std::this_thread::sleep_for(kAfterPaste);
}

void TmuxSession::resize(int cols, int rows) {
  tmux("resize-window -t t -x " + std::to_string(cols) + " -y " + std::to_string(rows));
}

std::string TmuxSession::capture(const std::string& args) {
  if (control_) {
    if (std::optional<std::string> shown = control_->command("capture-pane " + args)) return *shown;
    control_.reset();
  }
  return tmux("capture-pane " + args);
}

std::string TmuxSession::screen() {
  return capture("-p -t t");
}

std::string TmuxSession::styled_screen() {
  return capture("-p -e -t t");
}

bool TmuxSession::wait_for(const std::string& needle, bool present, std::chrono::seconds patience) {
  return static_cast<bool>(
      eventually([&] { return (screen().find(needle) != std::string::npos) == present; },
                 {.patience = patience, .every = std::chrono::milliseconds(50)}));
}

}  // namespace test_support
