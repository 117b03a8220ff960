#include "base/tui/terminal_loop.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/aio/asio_bridge.hpp"
#include "base/tui/app.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/key_decoder.hpp"
#include "base/tui/terminal.hpp"

namespace tui {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

aio::Awaitable<std::size_t> read_some(Descriptor& in, char* buf, std::size_t size) {
  auto [ec, n] = co_await in.async_read_some(asio::buffer(buf, size), aio::use_aio);
  if (ec == asio::error::eof || ec == boost::system::errc::io_error) throw TerminalHangup();
  if (ec) throw TerminalError("cannot read from the terminal: " + ec.message());
  co_return n;
}

aio::Awaitable<void> dispatch_all(App& app, std::vector<InputEvent> events) {
  for (InputEvent& event : events)
    co_await app.dispatch(std::move(event));
}

// The bytes the terminal held unread when the App last marked fresh keys, and that moment: keys
// decoded from them count as received then.
struct UnreadAtMark {
  std::size_t bytes = 0;
  KeyEvent::Clock::time_point at;
};

void mark_received(std::vector<InputEvent>& events, KeyEvent::Clock::time_point at) {
  for (InputEvent& event : events) {
    if (auto* key = std::get_if<KeyEvent>(&event)) key->set_received(at);
  }
}

// How many events the events of one read count toward a burst: each key but the wheel one, each
// paste two (it is never a lone key's); none when the read holds only keys that type nothing (an
// Enter pressed after the answer, however soon, is no second answer).
std::size_t burst_weight(const std::vector<InputEvent>& events) {
  std::size_t weight = 0;
  bool types = false;
  for (const InputEvent& event : events) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
      weight += key->key() == "wheelup" || key->key() == "wheeldown" ? 0 : 1;
      types = types || key->is_printable();
    } else {
      weight += 2;
      types = true;
    }
  }
  return types ? weight : 0;
}

// The events of reads that come less than Choice::kBurstGap apart, held while a question is open
// and handed on when the burst is over, each key told the burst's size.
class Burst {
 public:
  bool empty() const noexcept { return events_.empty(); }
  void add(std::vector<InputEvent> events) {
    weight_ += burst_weight(events);
    for (InputEvent& event : events)
      events_.push_back(std::move(event));
  }
  std::vector<InputEvent> take() {
    std::vector<InputEvent> out = std::move(events_);
    for (InputEvent& event : out) {
      if (auto* key = std::get_if<KeyEvent>(&event))
        key->set_burst(std::max<std::size_t>(weight_, 1));
    }
    events_.clear();
    weight_ = 0;
    return out;
  }

 private:
  std::vector<InputEvent> events_;
  std::size_t weight_ = 0;
};

// Hands on the events of one read: held in `burst` while a question is open (or a burst is held),
// dispatched at once otherwise, each key told how many came in its read.
aio::Awaitable<void> hand_on(App& app, Burst& burst, std::vector<InputEvent> events) {
  if (events.empty()) co_return;
  if (app.question_open() || !burst.empty()) {
    burst.add(std::move(events));
    co_return;
  }
  const std::size_t weight = std::max<std::size_t>(burst_weight(events), 1);
  for (InputEvent& event : events) {
    if (auto* key = std::get_if<KeyEvent>(&event)) key->set_burst(weight);
  }
  co_await dispatch_all(app, std::move(events));
}

aio::Awaitable<void> read_keys(App& app, int fd, std::shared_ptr<UnreadAtMark> unread) {
  int own = ::dup(fd);
  if (own < 0) throw TerminalError("cannot duplicate the terminal's input descriptor");
  Descriptor in(aio::current_loop().context(), own);
  KeyDecoder decoder;
  Burst burst;
  std::array<char, 4096> buf{};
  while (true) {
    // The input must pause for the decoder's wait before it is flushed, and for kBurstGap before
    // a held burst is handed on.
    const std::optional<std::chrono::milliseconds> flush_wait = decoder.flush_after();
    std::optional<std::chrono::milliseconds> wait = flush_wait;
    if (!burst.empty()) wait = std::min(wait.value_or(Choice::kBurstGap), Choice::kBurstGap);
    std::size_t n = 0;
    if (wait) {
      bool quiet = false;
      try {
        n = co_await aio::wait_for(read_some(in, buf.data(), buf.size()), *wait);
      } catch (const aio::TimeoutError&) {
        quiet = true;
      }
      // Bytes the terminal holds unread are no pause, though the loop was busy for the wait.
      int unread_bytes = 0;
      if (quiet && ::ioctl(in.native_handle(), FIONREAD, &unread_bytes) == 0 && unread_bytes > 0)
        continue;
      if (quiet) {
        const bool burst_over = !burst.empty() && *wait >= Choice::kBurstGap;
        if (flush_wait && *flush_wait <= *wait) co_await hand_on(app, burst, decoder.flush());
        if (burst_over) co_await dispatch_all(app, burst.take());
        continue;
      }
    } else {
      n = co_await read_some(in, buf.data(), buf.size());
    }
    std::string_view got(buf.data(), n);
    if (const std::size_t before = std::min(n, unread->bytes); before > 0) {
      unread->bytes -= before;
      std::vector<InputEvent> events = decoder.feed(got.substr(0, before));
      mark_received(events, unread->at);
      co_await hand_on(app, burst, std::move(events));
      got.remove_prefix(before);
    }
    co_await hand_on(app, burst, decoder.feed(got));
  }
}

aio::Awaitable<void> follow_resizes(App& app, Terminal& terminal) {
  asio::signal_set signals(aio::current_loop().context(), SIGWINCH);
  while (true) {
    auto [ec, signal] = co_await signals.async_wait(aio::use_aio);
    if (ec) co_return;
    app.resize(terminal.size());
  }
}

// Runs `body`; whatever ends it but a cancellation also ends the App, and its error is kept.
aio::Awaitable<void> ending_app(App& app, aio::Awaitable<void> body) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    aio::rethrow_if_cancelled();
    error = std::current_exception();
  }
  app.exit();
  if (error) std::rethrow_exception(error);
}

// Cancels the tasks when the scope is left by a cancellation or an error.
struct CancelOnExit {
  std::vector<aio::AnyTask>& tasks;
  ~CancelOnExit() {
    for (auto& t : tasks)
      t.cancel();
  }
};

}  // namespace

aio::Awaitable<int> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(aio::current_loop().context());
  for (const int signal : signals)
    set.add(signal);
  auto [ec, signal] = co_await set.async_wait(aio::use_aio);
  if (ec) throw std::system_error(ec);
  co_return signal;
}

aio::Awaitable<void> run_terminal_app(App& app, Terminal& terminal,
                                      std::function<void()> after_first_frame) {
  app.resize(terminal.size());
  app.render_now();
  if (after_first_frame) after_first_frame();
  auto unread = std::make_shared<UnreadAtMark>();
  const int input_fd = terminal.input_fd();
  app.set_fresh_keys_hook([unread, input_fd](KeyEvent::Clock::time_point at) {
    int waiting = 0;
    if (::ioctl(input_fd, FIONREAD, &waiting) != 0) waiting = 0;
    *unread = {static_cast<std::size_t>(std::max(waiting, 0)), at};
  });
  struct Unhook {
    App& app;
    ~Unhook() { app.set_fresh_keys_hook(nullptr); }
  } unhook{app};
  std::vector<aio::AnyTask> tasks;
  CancelOnExit guard{tasks};
  aio::Task<void> reader =
      aio::spawn(ending_app(app, read_keys(app, input_fd, unread)), "tui keys");
  aio::Task<void> renderer = aio::spawn(ending_app(app, app.run_renderer()), "tui render");
  aio::Task<void> resizer = aio::spawn(follow_resizes(app, terminal), "tui resize");
  tasks = {reader, renderer, resizer};
  co_await app.wait_for_exit();
  for (auto& t : tasks)
    t.cancel();
  co_await aio::wait_all(tasks);
  for (auto& t : tasks) {
    if (t.error()) std::rethrow_exception(t.error());
  }
}

}  // namespace tui
