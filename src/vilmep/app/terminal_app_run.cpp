#include "vilmep/app/terminal_app_run.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/aio/cancel.hpp"
#include "base/text/terminal.hpp"
#include "base/tui/terminal.hpp"
#include "base/tui/terminal_loop.hpp"

#include "vilmep/app/entry_point.hpp"
#include "vilmep/app/terminal_app.hpp"

namespace vilmep {

namespace {

// An error's text may quote a file name or a peer's answer: shown as the screen shows text.
void print_error(const std::string& message) {
  std::fprintf(stderr, "vilmep: error: %s\n", text::strip_control_sequences(message).c_str());
}

// Ends the process when the event loop's shutdown outlives its bound after the application has
// unmounted (and restored the terminal).
class ExitBound {
 public:
  ~ExitBound() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  void arm(int status, std::string message) {
    watcher_ = std::thread([this, status, message = std::move(message)] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, kLoopShutdownBound, [this] { return finished_; })) return;
      if (!message.empty()) print_error(message);
      std::fflush(nullptr);
      std::_Exit(status);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread watcher_;
};

// The program's status: 1 after an error, 128 + the signal after a stop signal, else 0.
int exit_status(bool failed, int stop_signal) {
  if (failed) return 1;
  return stop_signal == 0 ? 0 : 128 + stop_signal;
}

// SIGTERM and SIGHUP (the terminal closed) end the application as ctrl+q does, so that the
// shutdown stops the running tool, tests or commit with their processes; the signal is kept.
aio::Awaitable<void> exit_on_stop_signal(TerminalApp* app, int* stop_signal) {
  std::vector<int> signals{SIGTERM, SIGHUP};
  *stop_signal = co_await tui::wait_for_signal(std::move(signals));
  app->exit();
}

aio::Awaitable<void> run_app(TerminalApp* app, tui::Terminal* terminal, ExitBound* bound,
                             int* stop_signal) {
  aio::Task<void> watcher = aio::spawn(exit_on_stop_signal(app, stop_signal), "stop signals");
  std::exception_ptr error;
  try {
    app->on_mount();
    co_await tui::run_terminal_app(app->ui(), *terminal, [app] { app->after_first_frame(); });
  } catch (const aio::Cancelled&) {
    throw;
  } catch (const tui::TerminalHangup&) {
    // The terminal closed: its hang-up signal may come only after its input has ended.
    if (*stop_signal == 0) *stop_signal = SIGHUP;
  } catch (...) {
    error = std::current_exception();
  }
  co_await app->on_unmount();
  terminal->restore();
  watcher.cancel();
  // A shutdown that outlives its bound ends the process with the status it would have had, an
  // unattended goal's included.
  bound->arm(session_exit_status(app->session_store, exit_status(error != nullptr, *stop_signal)),
             error ? aio::error_message(error) : std::string());
  if (error) std::rethrow_exception(error);
}

}  // namespace

int run_terminal_app(SessionStore& store,
                     std::function<aio::Awaitable<void>()> headless_goal_runner) {
  std::optional<tui::Terminal> terminal;
  try {
    terminal.emplace();
  } catch (const tui::TerminalError& e) {
    print_error(e.what());
    return 1;
  }
  tui::TerminalScreen screen(*terminal);
  std::exception_ptr error;
  int stop_signal = 0;
  {
    TerminalApp app(store, screen);
    app.headless_goal_runner = std::move(headless_goal_runner);
    ExitBound bound;
    try {
      aio::run(run_app(&app, &*terminal, &bound, &stop_signal), std::chrono::milliseconds(1000));
    } catch (...) {
      error = std::current_exception();
    }
  }
  terminal->restore();
  if (error) print_error(aio::error_message(error));
  return exit_status(error != nullptr, stop_signal);
}

}  // namespace vilmep
