// Running an App on the real terminal: the input loop on the aio event loop.
//
//   tui::Terminal terminal;
//   tui::TerminalScreen screen(terminal);
//   tui::App app(screen);
//   co_await tui::run_terminal_app(app, terminal);   // returns after app.exit()
//
// Three tasks run on the loop thread until the App is asked to exit: one reads the terminal
// through Asio and hands each decoded key and paste to App::dispatch (a pause in the input ends
// what the decoder holds: a lone Escape after 30 ms, a paste's burst after its end mark after
// 30 ms; inside a paste, what came shows after 500 ms; bytes the terminal holds unread are no
// pause), and stamps the keys decoded from bytes the terminal held unread at
// App::mark_fresh_keys with that moment;
// one follows SIGWINCH (an Asio signal_set) and passes the new size to App::resize; one renders
// after changes. When the terminal's input ends (TerminalHangup: the terminal has gone) or a
// handler throws, the App is asked to exit and the error comes out of run_terminal_app. Cancelling
// the call cancels the three tasks. `after_first_frame`, when given, runs once right after the
// first frame is written, before any of the tasks: start-up work that should not delay the first
// screen. This file keeps Asio out of every other header.
#pragma once

#include <functional>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace tui {

class App;
class Terminal;

aio::Awaitable<void> run_terminal_app(App& app, Terminal& terminal,
                                      std::function<void()> after_first_frame = nullptr);

// Waits on the loop for the first of `signals` and answers its number. While it waits, those
// signals reach only it (an Asio signal_set; the Terminal's restoring handlers are set aside);
// once it ends, they take their default action.
aio::Awaitable<int> wait_for_signal(std::vector<int> signals);

}  // namespace tui
