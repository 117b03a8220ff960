// mcp::StdioTransport: an MCP server run as a child process, speaking newline-delimited JSON-RPC
// on its standard input and output.
//
//   auto transport = mcp::StdioTransport::start({.command = "npx", .args = {"server"}});
//   pid_t pid = transport->process()->pid();
//
// The child runs in a process group of its own with only descriptors 0-2, confined when the
// parameters say so; its standard error goes to /dev/null (never read). What it starts ends with
// it, and with this process (process::Lifetime::kEndWithChild): a grandchild in a session of its
// own does not outlive the server. Lines on its standard output that are not JSON-RPC messages are
// skipped, except an answer that cannot be read (not JSON, nested too deeply) whose id can still
// be found: its request fails with mcp::MalformedResponse (so does one holding more values than
// the client reads in a message). A line longer than max_line_bytes ends the connection: what
// waits for an answer fails with mcp::LineTooLong. Notifications are recognised without a parse
// and skipped, and past a share of bytes per moment the reading pauses, so that a flood costs the
// client little. Invalid UTF-8 is read as U+FFFD.
// close() ends the server politely, then by force: it closes the child's standard input, waits
// `close_timeout`, sends SIGTERM to the child's descendants and its group, waits `close_timeout`
// again, and finally kills the whole tree. Whatever is left in the group once the server has
// ended (it may have ended long before close) is killed too. The process handle is shared, so an
// owner may signal or wait for the process after the transport is gone. Loop-thread only.
//
// The transport owns its writes: lines go out one at a time, in order, each whole. A sender that
// is cancelled before its line has begun leaves it out; a line already begun is finished, so the
// next message never lands inside it. The connection ends when the server's output ends, or when
// the server process has exited and its output has then stayed quiet for a moment (a child of the
// server may hold the output open long after); queued lines then fail with ConnectionClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/time.hpp"
#include "base/mcp/transport.hpp"
#include "base/process/process.hpp"

namespace mcp {

struct StdioParameters {
  std::string command;  // looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  // The child's whole environment; none: the client's own.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::string> cwd;
  // Runs the server confined (its command is then looked up inside).
  std::optional<process::Confinement> confinement;
};

struct StdioOptions {
  aio::Duration close_timeout = std::chrono::seconds(2);
  std::size_t max_line_bytes = 64 * 1024 * 1024;
};

namespace internal {
struct StdioChannel;
}  // namespace internal

class StdioTransport final : public Transport {
 public:
  // Starts the server. Throws process::SpawnError (code() ENOENT when the program does not exist).
  static std::shared_ptr<StdioTransport> start(const StdioParameters& parameters,
                                               StdioOptions options = {});
  StdioTransport(std::shared_ptr<process::Child> child, StdioOptions options);
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  aio::Awaitable<void> send(Json message) override;
  aio::Awaitable<Inbound> receive() override;
  aio::Awaitable<void> close() override;

  const std::shared_ptr<process::Child>& process() const noexcept;

 private:
  // Shared with the transport's reader, writer and exit watcher tasks.
  std::shared_ptr<internal::StdioChannel> channel_;
};

// Sends `sig` to every descendant of `child` (the deepest first) and then to the child's process
// group, which is signalled also after the child has ended. Failures (a process already gone) are
// ignored.
void signal_tree(process::Child& child, int sig);

}  // namespace mcp
