// tui_demo: a small full-screen program on the terminal toolkit, driven under tmux by the
// end-to-end tests (tests/base/tui/tui_tmux_test.cpp).
//
// The input box works like a waiting prompt: Enter breaks the line, ctrl+s (or ctrl+j,
// ctrl+enter, meta+enter, meta+s) submits. A submitted text is written to the log, unless it is
// one of these commands: "/lines N" (N numbered lines), "/md" (a Markdown sample), "/evil" (text
// holding terminal control sequences), "/spin" (the spinner for a second, input disabled),
// "/choice" (a single-key y/n question), "/slowchoice" (the same after the loop was held up for a
// second and a half, so that keys typed meanwhile wait unread), "/crash" (abort()), "/overflow"
// (a stack overflow),
// "/quit". A paste is reported in the
// log before it enters the box. Every resize is reported as "size WxH". ctrl+q and meta+q quit.
// Started with a file name argument, the program writes its process id there first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/text/pystr.hpp"
#include "base/tui/app.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/markdown.hpp"
#include "base/tui/spinner.hpp"
#include "base/tui/terminal.hpp"
#include "base/tui/terminal_loop.hpp"

namespace {

constexpr const char* kMarkdownSample =
    "# Demo\n\nSome **bold**, *italic* and `code`.\n\n- one\n- two\n\n| a | b |\n|---|---|\n| 1 | "
    "2 "
    "|\n";

volatile bool g_bottomless = true;

// Recurses until the stack runs out.
int overflow_stack(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (!g_bottomless) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

bool is_submit_key(const std::string& k) {
  return k == "ctrl+s" || k == "ctrl+j" || k == "ctrl+enter" || k == "meta+enter" || k == "meta+s";
}

class Demo {
 public:
  explicit Demo(tui::App& app) : app_(app) {
    app_.set_input_key_handler([this](tui::KeyEvent& k) { return on_input_key(k); });
    app_.set_app_key_handler([this](tui::KeyEvent& k) { return on_app_key(k); });
    app_.set_input_paste_handler([this](tui::PasteEvent& p) {
      std::size_t lines = text::splitlines(p.text()).size();
      app_.log().write(tui::Text("pasted " + std::to_string(lines) + " lines"));
    });
    app_.set_resize_handler([this](tui::Size s) {
      tui::InputHeights h = tui::input_max_heights(s.rows);
      app_.set_band_max_height(h.band);
      app_.input().set_max_height(h.input);
      app_.log().write(
          tui::Text("size " + std::to_string(s.cols.value()) + "x" + std::to_string(s.rows)));
    });
    app_.log().write(tui::Text("tui demo ready", tui::parse_style("bold green")));
  }

  ~Demo() {
    if (spinner_task_) spinner_task_.cancel();
  }

 private:
  aio::Awaitable<void> on_input_key(tui::KeyEvent& k) {
    if (choice_) {
      k.prevent_default();
      if (auto picked = choice_->pick(k)) {
        app_.log().write(tui::Text("picked " + *picked));
        choice_.reset();
        app_.close_question();
        app_.input().set_placeholder("");
      }
      co_return;
    }
    if (!is_submit_key(k.key())) co_return;
    k.prevent_default();
    std::string text = app_.input().text();
    app_.input().set_text("");
    submit(text);
  }

  aio::Awaitable<void> on_app_key(tui::KeyEvent& k) {
    if (k.key() == "ctrl+q" || k.key() == "meta+q") {
      k.prevent_default();
      k.stop();
      app_.exit();
    }
    co_return;
  }

  void submit(const std::string& text) {
    std::vector<std::string> words = text::split(text);
    std::string command = words.empty() ? "" : words[0];
    if (command == "/lines" && words.size() == 2) {
      int n = std::atoi(words[1].c_str());
      for (int i = 0; i < n; ++i)
        app_.log().write(tui::Text("line " + std::to_string(i)));
    } else if (command == "/md") {
      app_.log().write(tui::render_markdown(kMarkdownSample));
    } else if (command == "/evil") {
      app_.log().write(tui::Text("evil[x\x1b[2J\x1b[Hy\x1b[31mz]"));
    } else if (command == "/spin") {
      spin();
    } else if (command == "/choice" || command == "/slowchoice") {
      if (command == "/slowchoice") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      choice_.emplace(std::vector<std::string>{"y", "n"}, std::nullopt);
      app_.open_question([this](tui::KeyEvent::Clock::time_point shown) {
        if (!choice_) return;
        std::vector<std::string> keys = choice_->keys();
        choice_.emplace(std::move(keys), shown);
      });
      app_.input().set_placeholder("Press 'Y' or 'N'");
    } else if (command == "/crash") {
      std::abort();
    } else if (command == "/overflow") {
      app_.log().write(tui::Text("overflowed " + std::to_string(overflow_stack(0))));
    } else if (command == "/quit") {
      app_.exit();
    } else {
      app_.log().write(tui::Text(text));
    }
  }

  void spin() {
    if (spinner_task_ && !spinner_task_.done()) return;
    spinner_task_ = aio::spawn(run_spinner(app_), "demo spinner");
  }

  static aio::Awaitable<void> run_spinner(tui::App& app) {
    app.input().set_disabled(true);
    app.input().set_opacity(0.5);
    tui::Spinner spinner;
    aio::Task<void> t = aio::spawn(spinner.run([&app](std::string_view frame) {
      app.input().set_text(std::string(frame) + "  Working...");
    }));
    co_await aio::sleep(std::chrono::seconds(1));
    t.cancel();
    std::vector<aio::AnyTask> spinning{t};
    co_await aio::wait_all(spinning);
    app.input().set_text("");
    app.input().set_opacity(1.0);
    app.input().set_disabled(false);
    app.input().focus();
    app.log().write(tui::Text("spun"));
  }

  tui::App& app_;
  std::optional<tui::Choice> choice_;
  aio::Task<void> spinner_task_;
};

aio::Awaitable<void> run_demo(tui::Terminal& terminal) {
  tui::TerminalScreen screen(terminal);
  tui::App app(screen);
  Demo demo(app);
  co_await tui::run_terminal_app(app, terminal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) std::ofstream(argv[1]) << ::getpid() << "\n";
  try {
    tui::Terminal terminal;
    aio::run(run_demo(terminal));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tui_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
