// mcp::ClientSession: the client side of one MCP connection, JSON-RPC 2.0 over a Transport.
//
//   auto transport = mcp::StdioTransport::start({.command = "server", .args = {"stdio"}});
//   auto session = mcp::ClientSession::start(transport, {.client_info = {"vilmep", "1.0"}});
//   co_await session->initialize();                       // then notifications/initialized
//   mcp::Json page = co_await session->list_tools();      // {"tools": [...], "nextCursor": ...}
//   mcp::Json result = co_await session->call_tool("echo", {{"message", "hi"}});
//   co_await session->close();
//   co_await transport->close();
//
// The session runs one reader task that matches answers to requests, answers the server's ping
// and refuses its other requests ("Method not found"; the client offers no capabilities).
// Requests run concurrently. A request whose caller is cancelled, or whose own time limit
// passes (it covers sending the request too), is forgotten and the server is told with
// notifications/cancelled (initialize is never cancelled that way). Answers and notifications
// that nobody waits for are sent in the background, at most kMaxBackgroundSends at a time: past
// that the server is not reading what it asked for, and further ones are dropped. When the
// connection ends every pending request fails with mcp::ConnectionClosed (or the transport's
// reason), and so does every later request.
//
// Results are the server's result objects, checked only for the shape the callers read ("tools",
// "resources" and "contents" lists, "content" of a tool call); anything else is
// mcp::MalformedResponse. Failures: mcp::RpcError for an error answer, the transport's errors,
// aio::TimeoutError for a request's own time limit. Loop-thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/mcp/transport.hpp"

namespace mcp {

// The newest protocol revision this client speaks, sent with initialize.
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";
// Background sends (answers to the server's requests, cancel notifications) in flight at most.
inline constexpr std::size_t kMaxBackgroundSends = 256;
// Every revision this client accepts from a server, newest first.
const std::vector<std::string>& supported_protocol_versions();

struct Implementation {
  std::string name = "mcp-client";
  std::string version = "0";
};

struct SessionOptions {
  Implementation client_info;
};

struct RequestOptions {
  // The request's own time limit; on expiry it is cancelled at the server and
  // aio::TimeoutError is thrown. None: wait as long as the caller does.
  std::optional<aio::Duration> timeout;
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  // Starts the session's reader on `transport`; sends nothing yet.
  static std::shared_ptr<ClientSession> start(std::shared_ptr<Transport> transport,
                                              SessionOptions options = {});
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The initialize exchange, then notifications/initialized. Returns the server's result. Throws
  // mcp::UnsupportedProtocolVersion when the server picks a revision this client does not speak,
  // mcp::MalformedResponse for a result without protocolVersion, capabilities or serverInfo.
  aio::Awaitable<Json> initialize(RequestOptions options = {});

  // One page of tools/list or resources/list; `cursor` is the previous page's nextCursor.
  aio::Awaitable<Json> list_tools(std::optional<std::string> cursor = std::nullopt,
                                  RequestOptions options = {});
  aio::Awaitable<Json> list_resources(std::optional<std::string> cursor = std::nullopt,
                                      RequestOptions options = {});
  aio::Awaitable<Json> call_tool(std::string name, Json arguments, RequestOptions options = {});
  aio::Awaitable<Json> read_resource(std::string uri, RequestOptions options = {});

  // Any request; the result must be an object.
  aio::Awaitable<Json> send_request(std::string method, std::optional<Json> params,
                                    RequestOptions options = {});
  aio::Awaitable<void> send_notification(std::string method,
                                         std::optional<Json> params = std::nullopt);

  // The revision agreed by initialize ("" before).
  const std::string& protocol_version() const noexcept { return protocol_version_; }
  bool is_closed() const noexcept { return closed_; }
  // Returns once the connection has ended (the server went away, or close()).
  aio::Awaitable<void> wait_closed();
  // Stops the reader and fails what is pending with mcp::ConnectionClosed. Leaves the transport
  // open: its owner closes it.
  aio::Awaitable<void> close();

 private:
  ClientSession(std::shared_ptr<Transport> transport, SessionOptions options);
  static aio::Awaitable<void> read_loop(std::shared_ptr<ClientSession> self);
  static aio::Awaitable<void> send_detached(std::shared_ptr<ClientSession> self, Json message);
  void handle_message(Json message);
  void answer_request(const Json& request);
  void fail_pending(std::int64_t id, std::exception_ptr error);
  void end(std::exception_ptr reason);
  void post(Json message);

  std::shared_ptr<Transport> transport_;
  SessionOptions options_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, aio::Future<Json>> pending_;
  std::string protocol_version_;
  bool closed_ = false;
  std::exception_ptr end_reason_;
  aio::Event closed_event_;
  aio::Task<void> reader_;
  aio::TaskSet background_;  // notifications and answers sent without a waiter
};

}  // namespace mcp
