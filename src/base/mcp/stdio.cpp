#include "base/mcp/stdio.hpp"

#include <stdexcept>

#include <signal.h>

#include "base/mcp/errors.hpp"
#include "base/mcp/internal/wire.hpp"

namespace mcp {
namespace {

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

void signal_tree(process::Child& child, int sig) {
  if (child.poll()) return;
  std::vector<pid_t> below = process::descendants(child.pid());
  for (auto it = below.rbegin(); it != below.rend(); ++it)
    ::kill(*it, sig);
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
  auto child = std::make_shared<process::Child>(process::Child::spawn(spawn));
  return std::make_shared<StdioTransport>(std::move(child), options);
}

StdioTransport::StdioTransport(std::shared_ptr<process::Child> child, StdioOptions options)
    : child_(std::move(child)), options_(options), lines_(options.max_line_bytes) {}

aio::Awaitable<void> StdioTransport::send(Json message) {
  if (closed_) throw ConnectionClosed();
  std::string line = internal::to_wire(message);
  line += '\n';
  auto held = co_await write_lock_.acquire();
  if (closed_) throw ConnectionClosed();
  co_await child_->write(std::move(line));
}

aio::Awaitable<Inbound> StdioTransport::receive() {
  while (!ended_) {
    std::optional<std::string> line;
    try {
      line = co_await lines_.next_line(*child_);
    } catch (const std::length_error&) {
      ended_ = true;
      co_return Inbound{Inbound::Kind::kClosed,
                        {},
                        std::make_exception_ptr(MalformedResponse("message line too long"))};
    }
    if (!line) break;
    std::optional<Json> message = internal::parse_json(*line);
    if (message && internal::is_message(*message)) {
      co_return Inbound{Inbound::Kind::kMessage, std::move(*message), nullptr};
    }
  }
  ended_ = true;
  co_return Inbound{};
}

aio::Awaitable<void> StdioTransport::close() {
  if (closed_) co_return;
  closed_ = true;
  child_->close_stdin();
  bool exited = co_await exited_within(*child_, options_.close_timeout);
  if (!exited) {
    signal_tree(*child_, SIGTERM);
    exited = co_await exited_within(*child_, options_.close_timeout);
  }
  if (!exited) {
    child_->kill_tree();
    co_await child_->wait();
  }
}

}  // namespace mcp
