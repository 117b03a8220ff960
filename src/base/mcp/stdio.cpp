#include "base/mcp/stdio.hpp"

#include <deque>
#include <stdexcept>

#include <signal.h>

#include "base/aio/aio.hpp"
#include "base/mcp/errors.hpp"
#include "base/mcp/internal/wire.hpp"

namespace mcp {

namespace {

// Messages read ahead of receive(); the reader waits for room beyond this.
constexpr std::size_t kInboxLimit = 64;
// How long the output of a server that has exited must stay quiet before the connection counts
// as ended. What the server wrote before it ended is already in the pipe and is read at once.
constexpr aio::Duration kQuietAfterExit = std::chrono::milliseconds(250);

// Whether the child ended within `timeout`.
aio::Awaitable<bool> exited_within(process::Child& child, aio::Duration timeout) {
  if (child.poll()) co_return true;
  try {
    co_await aio::wait_for(child.wait(), timeout);
  } catch (const aio::TimeoutError&) {
    co_return false;
  }
  co_return true;
}

}  // namespace

namespace internal {

struct StdioChannel {
  StdioChannel(std::shared_ptr<process::Child> c, StdioOptions o)
      : child(std::move(c)), options(o), lines(o.max_line_bytes) {}

  // One line to send; `written` completes once all of it is in the pipe.
  struct Line {
    std::string text;
    aio::Future<void> written;
    bool started = false;
    bool dropped = false;  // its sender left before it began
  };

  std::shared_ptr<process::Child> child;
  StdioOptions options;
  bool closed = false;

  std::deque<std::shared_ptr<Line>> outgoing;
  aio::Task<void> writer;
  std::exception_ptr write_failure;  // once set, every send throws it

  process::LineReader lines;
  std::uint64_t lines_read = 0;
  internal::NotificationBudget notifications;
  std::deque<Inbound> inbox;  // messages, and requests whose answer could not be read
  aio::Event inbox_changed;   // a message arrived, or the input ended
  aio::Event inbox_room;
  bool input_ended = false;
  std::exception_ptr end_reason;
  aio::Task<void> reader;
  aio::Task<void> exit_watch;

  // Fails every queued line with `error`, which every later send throws too.
  void fail_writes(std::exception_ptr error) {
    if (!write_failure) write_failure = error;
    for (const auto& line : std::exchange(outgoing, {}))
      line->written.set_exception(write_failure);
  }

  void end_input(std::exception_ptr reason) {
    if (input_ended) return;
    input_ended = true;
    end_reason = reason;
    inbox_changed.set();
  }

  void stop_tasks() {
    for (aio::Task<void>* task : {&reader, &exit_watch, &writer})
      if (task->valid()) task->cancel();
  }
};

}  // namespace internal

namespace {

using Channel = std::shared_ptr<internal::StdioChannel>;

std::exception_ptr closed_error() {
  return std::make_exception_ptr(ConnectionClosed());
}

// Sends the queued lines one after the other; ends when none is left.
aio::Awaitable<void> write_lines(Channel ch) {
  while (!ch->outgoing.empty()) {
    auto line = ch->outgoing.front();
    ch->outgoing.pop_front();
    if (line->dropped) continue;
    line->started = true;
    std::exception_ptr failure;
    try {
      co_await ch->child->write(std::move(line->text));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      line->written.set_result();
      continue;
    }
    // A line may have been cut off: nothing can follow it.
    ch->fail_writes(aio::is_cancelled(failure) ? closed_error() : failure);
    line->written.set_exception(ch->write_failure);
    if (aio::is_cancelled(failure)) std::rethrow_exception(failure);
    co_return;
  }
}

aio::Awaitable<void> read_lines(Channel ch) {
  std::exception_ptr reason;
  try {
    for (;;) {
      while (ch->inbox.size() >= kInboxLimit) {
        ch->inbox_room.clear();
        co_await ch->inbox_room.wait();
      }
      std::optional<std::string> line = co_await ch->lines.next_line(*ch->child);
      if (!line) break;
      ++ch->lines_read;
      if (internal::is_notification_text(*line)) {
        // Notifications are not used: skipped unparsed, their rate bounded.
        const auto pause = ch->notifications.count(line->size());
        if (pause > aio::Duration::zero()) {
          co_await aio::sleep(std::chrono::duration_cast<aio::Duration>(pause));
        }
        continue;
      }
      std::optional<Json> message = internal::parse_json(*line);
      if (message) {
        if (!internal::is_message(*message)) continue;
        ch->inbox.push_back({Inbound::Kind::kMessage, std::move(*message), nullptr});
      } else if (std::optional<std::int64_t> id = internal::unreadable_answer_id(*line)) {
        ch->inbox.push_back({Inbound::Kind::kRequestFailed, *id, internal::unreadable_answer()});
      } else {
        continue;
      }
      ch->inbox_changed.set();
    }
  } catch (const std::length_error&) {
    reason = std::make_exception_ptr(LineTooLong(ch->options.max_line_bytes));
  }
  ch->end_input(reason);
}

// Ends the connection once the server process has exited and its output has gone quiet, even
// when a child of the server keeps that output open.
aio::Awaitable<void> watch_exit(Channel ch) {
  co_await ch->child->wait();
  for (;;) {
    std::uint64_t seen = ch->lines_read;
    co_await aio::sleep(kQuietAfterExit);
    if (ch->input_ended) co_return;
    bool waiting_for_room = ch->inbox.size() >= kInboxLimit;
    if (ch->lines_read == seen && !waiting_for_room) break;
  }
  ch->reader.cancel();
  ch->end_input(nullptr);
  ch->fail_writes(closed_error());
  if (ch->writer.valid()) ch->writer.cancel();
}

}  // namespace

void signal_tree(process::Child& child, int sig) {
  if (!child.poll()) {
    std::vector<pid_t> below = process::descendants(child.pid());
    for (auto it = below.rbegin(); it != below.rend(); ++it)
      ::kill(*it, sig);
  }
  child.signal_group(sig);
}

std::shared_ptr<StdioTransport> StdioTransport::start(const StdioParameters& parameters,
                                                      StdioOptions options) {
  process::Options spawn;
  spawn.argv.push_back(parameters.command);
  spawn.argv.insert(spawn.argv.end(), parameters.args.begin(), parameters.args.end());
  spawn.cwd = parameters.cwd;
  if (parameters.env) {
    spawn.clear_env = true;
    spawn.env_set = *parameters.env;
  }
  spawn.in = process::Stdio::kPipe;
  spawn.out = process::Stdio::kPipe;
  spawn.err = process::Stdio::kNull;
  spawn.new_process_group = true;
  spawn.lifetime = process::Lifetime::kEndWithChild;
  spawn.confinement = parameters.confinement;
  auto child = std::make_shared<process::Child>(process::Child::spawn(spawn));
  return std::make_shared<StdioTransport>(std::move(child), options);
}

StdioTransport::StdioTransport(std::shared_ptr<process::Child> child, StdioOptions options)
    : channel_(std::make_shared<internal::StdioChannel>(std::move(child), options)) {
  channel_->reader = aio::spawn(read_lines(channel_), "mcp stdio reader");
  channel_->exit_watch = aio::spawn(watch_exit(channel_), "mcp stdio exit watch");
}

StdioTransport::~StdioTransport() {
  channel_->stop_tasks();
}

const std::shared_ptr<process::Child>& StdioTransport::process() const noexcept {
  return channel_->child;
}

aio::Awaitable<void> StdioTransport::send(Json message) {
  Channel ch = channel_;
  if (ch->closed) throw ConnectionClosed();
  if (ch->write_failure) std::rethrow_exception(ch->write_failure);
  auto line = std::make_shared<internal::StdioChannel::Line>();
  line->text = internal::to_wire(message);
  line->text += '\n';
  ch->outgoing.push_back(line);
  if (!ch->writer.valid() || ch->writer.done()) {
    ch->writer = aio::spawn(write_lines(ch), "mcp stdio writer");
  }
  try {
    co_await line->written;
  } catch (const aio::Cancelled&) {
    if (!line->started) line->dropped = true;
    throw;
  }
}

aio::Awaitable<Inbound> StdioTransport::receive() {
  Channel ch = channel_;
  for (;;) {
    if (!ch->inbox.empty()) {
      Inbound in = std::move(ch->inbox.front());
      ch->inbox.pop_front();
      ch->inbox_room.set();
      co_return in;
    }
    if (ch->input_ended) co_return Inbound{Inbound::Kind::kClosed, {}, ch->end_reason};
    ch->inbox_changed.clear();
    co_await ch->inbox_changed.wait();
  }
}

aio::Awaitable<void> StdioTransport::close() {
  Channel ch = channel_;
  if (ch->closed) co_return;
  ch->closed = true;
  ch->fail_writes(closed_error());
  process::Child& child = *ch->child;
  child.close_stdin();
  bool exited = co_await exited_within(child, ch->options.close_timeout);
  if (!exited) {
    signal_tree(child, SIGTERM);
    exited = co_await exited_within(child, ch->options.close_timeout);
  }
  if (!exited) {
    child.kill_tree();
    co_await child.wait();
  }
  child.kill_tree();  // what the server left in its group, such as a child holding its output
  ch->stop_tasks();
  ch->end_input(nullptr);
}

}  // namespace mcp
