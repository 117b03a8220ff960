// mcp::StreamableHttpTransport: an MCP server reached over Streamable HTTP (one endpoint URL;
// each client message is POSTed; the server answers with JSON or with an event stream).
//
//   auto transport = mcp::StreamableHttpTransport::open({.url = "https://host/mcp"});
//   auto session = mcp::ClientSession::start(transport);
//
// Every POST carries `Accept: application/json, text/event-stream`, the configured headers, the
// Mcp-Session-Id the server assigned (taken from its answers) and, after initialize, the
// MCP-Protocol-Version header. A POST runs as a task of its own, so requests proceed
// concurrently; what its answer carries (JSON, a batch, or events of a stream) goes to
// receive(). A POST that fails without an answer (error status, unreachable server, unexpected
// content type, a stream that ended early, an answer event that cannot be read) fails only its
// request (Inbound::kRequestFailed). Notifications in an event stream are skipped unparsed, at a
// bounded rate, as on standard output.
//
// An event stream that ends before the request's answer is resumed with a GET carrying
// Last-Event-ID, after the server's `retry` delay (at most `max_retry_delay`; else
// `reconnect_delay`), at most `max_reconnects` times, when the server gave its events ids. A
// request carrying the session id that gets 404 means the server forgot the session: the transport
// initializes a new session with the same initialize message and sends that request once more (the
// server did not take it). close() ends every POST and sends DELETE with the session id. The
// standalone GET stream for server-initiated messages is not opened. Loop-thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/message.hpp"
#include "base/mcp/transport.hpp"

namespace mcp {

struct StreamableHttpOptions {
  std::string url;
  http::Headers headers;  // sent with every request
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_timeout{300'000};
  std::chrono::milliseconds reconnect_delay{1'000};
  std::chrono::milliseconds max_retry_delay{30'000};  // the longest `retry` a server may ask for
  int max_reconnects = 2;
  std::chrono::milliseconds close_timeout{2'000};  // for the closing DELETE
  bool allow_plain_http = true;
  std::optional<std::string> ca_file;  // tests: the only CAs to trust
};

class StreamableHttpTransport final : public Transport,
                                      public std::enable_shared_from_this<StreamableHttpTransport> {
 public:
  // Makes the transport; nothing is sent before the first message.
  static std::shared_ptr<StreamableHttpTransport> open(StreamableHttpOptions options);
  ~StreamableHttpTransport() override;

  aio::Awaitable<void> send(Json message) override;
  aio::Awaitable<Inbound> receive() override;
  aio::Awaitable<void> close() override;
  void set_protocol_version(const std::string& version) override;

  // The session id the server assigned, when it did.
  const std::optional<std::string>& session_id() const noexcept { return session_id_; }

 private:
  struct Reply;
  explicit StreamableHttpTransport(StreamableHttpOptions options);

  static aio::Awaitable<void> post(std::shared_ptr<StreamableHttpTransport> self, Json message);
  aio::Awaitable<void> exchange(const Json& message, bool may_renegotiate);
  aio::Awaitable<void> read_reply(http::Stream& stream, const Json& message, Reply& reply);
  aio::Awaitable<void> read_events(http::Stream& stream, const Json& message, Reply& reply);
  aio::Awaitable<void> resume(const Json& message, Reply& reply);
  aio::Awaitable<void> renegotiate(std::uint64_t generation);
  void deliver(Json message, const Json& request, Reply& reply);
  http::Request request_for(http::Method method, std::optional<std::string> body) const;

  StreamableHttpOptions options_;
  http::Client client_;
  aio::Queue<Inbound> inbound_;
  std::vector<aio::Task<void>> posts_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_version_;
  std::optional<Json> initialize_message_;
  std::uint64_t generation_ = 0;  // counts sessions started by renegotiation
  aio::Lock renegotiating_;
  bool closed_ = false;
};

}  // namespace mcp
