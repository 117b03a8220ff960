// An asynchronous HTTP(S) client on libcurl for aio tasks: whole replies, streamed bodies and,
// with http::SseParser, Server-Sent Events.
//
//   http::Client client({.read_timeout = std::chrono::seconds(30)});
//   http::Request req{.method = http::Method::kPost, .url = url, .body = payload};
//   http::Response r = co_await client.send(std::move(req));    // any status
//   r.raise_for_status();                                        // http::StatusError
//
//   http::Stream s = co_await client.open(std::move(req));      // once the headers are in
//   while (std::optional<std::string> chunk = co_await s.read()) consume(*chunk);
//
// Rules: only http and https; a host name in any script goes out in its ASCII form
// (http/domain_name.hpp); plain http only to loopback hosts unless allow_plain_http; TLS
// always verified (against the system's CAs, or only `ca_file`'s); redirects followed only when
// asked (then Authorization and Cookie are dropped on a change of host, port or scheme, and a
// POST turned into GET by 301, 302 or 303); proxies from the usual environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy: http/proxy_env.hpp), never for loopback
// addresses. No Accept-Encoding is sent, but a body that comes in gzip or deflate all the same is
// given decoded, piece by piece (http/content_coding.hpp), and its Content-Length, which counts
// the coded bytes, is left out of the headers; a body in any other coding fails when read
// (kUnsupportedCoding, naming the coding).
//
// Failures say what failed: a name that resolves to nothing (kUnresolvedName), a proxy that
// refused to open a tunnel, with its status (kProxyRefused: "the proxy refused the request: 403
// Forbidden"); an ordinary proxy request's refusal is its answer, with the proxy's status.
//
// Time-outs: `connect_timeout` bounds name resolution, connecting and the TLS handshake;
// `read_timeout` bounds each silence once connected (no byte sent or received for that long),
// so a long reply that keeps coming never times out. Both end in http::Error (kTimeout). Each
// counts from 1 ms up to kLongestTimeout (a week): a long-lived event stream passes
// std::chrono::milliseconds::max() as its read time-out.
// Bodies larger than `max_body_bytes`, coded or decoded, end in http::Error (kTooLarge); that cap
// also holds for streams (raise it per request for long-lived ones).
//
// Cancellation: a task cancelled in send(), open() or Stream::read() gets aio::Cancelled at
// once and its transfer is ended (the connection closed) on the transfer thread without delay.
//
// Threads and lifetime: a Client and its Streams belong to the loop that created the Client and
// are used from that loop's thread only. The Client starts one transfer thread on first use and
// shares it with its Streams; the last of them to go stops and joins it (never detached). A
// Client must outlive the calls it is awaiting; Streams may outlive their Client. Destroy all
// of them before the loop ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/aio/aio.hpp"
#include "base/http/error.hpp"
#include "base/http/message.hpp"

namespace http {

namespace internal {
class Engine;
struct Exchange;
}  // namespace internal

class BodyDecoder;

// Longer time-outs, up to std::chrono::milliseconds::max(), count as this long.
inline constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 7);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  bool follow_redirects = false;
  int max_redirects = 10;
  // Allows plain http to hosts other than loopback ones.
  bool allow_plain_http = false;
  // Reaches only public addresses that are not this machine's own (http/address_class.hpp,
  // may_reach_publicly), redirects included: directly, judged on each address connected to;
  // through the proxy the environment names (which is the user's choice, allowed wherever it
  // is), judged on the target's own address or the addresses its name resolves to here, before
  // the proxy is asked (http/public_reach.hpp). The proxy is then asked as a browser asks it: by
  // name (an ordinary proxy request for http, CONNECT host:port for https), so a name that
  // resolves only there goes too, the proxy's network deciding; a SOCKS proxy that takes
  // addresses (socks4, socks5) gets the address judged, never a name to look up again. When none
  // is left: http::Error (kRefusedAddress).
  bool public_addresses_only = false;
  // With public_addresses_only, behind a proxy: the proxy is asked for the address judged here
  // even when it takes names (CONNECT 93.184.215.14:443, the name kept for TLS and the Host
  // header; plain http as a tunnel to port 80), and a name that resolves to nothing here is
  // refused. For proxies that allow it: the proxy's own lookup then decides nothing.
  bool pin_proxied_targets = false;
  // A PEM file of the only CAs to trust (tests); unset: the system's store.
  std::optional<std::string> ca_file;
  // Sent as User-Agent when not empty.
  std::string user_agent;
};

// A reply whose body is read as it arrives. Move-only; destroying or closing it ends the
// transfer at once.
class Stream {
 public:
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int status() const noexcept { return status_; }
  const Headers& headers() const noexcept { return headers_; }
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers_, name);
  }
  Method method() const noexcept { return method_; }
  const std::string& url() const noexcept { return url_; }

  // The next piece of the body, or nullopt at its end. Throws http::Error when the transfer
  // fails (kTimeout, kConnect, kTooLarge, ...); aio::Cancelled when the task is cancelled.
  aio::Awaitable<std::optional<std::string>> read();

  // Reads the rest of the body and returns the whole reply. Same failures as read().
  aio::Awaitable<Response> collect();

  // Ends the transfer now; read() then answers nullopt.
  void close() noexcept;

 private:
  friend class Client;
  Stream(std::shared_ptr<internal::Engine> engine, std::shared_ptr<internal::Exchange> exchange,
         Method method, std::string url, std::size_t max_body_bytes);
  // Takes the reply's head: the decoder its Content-Encoding needs, or why there is none.
  void take_head(int status, Headers headers);
  // The next raw piece of the body, or nullopt at its end.
  aio::Awaitable<std::optional<std::string>> read_raw();
  // The next decoded piece of the body, or nullopt at its end.
  aio::Awaitable<std::optional<std::string>> read_decoded();

  std::shared_ptr<internal::Engine> engine_;
  std::shared_ptr<internal::Exchange> exchange_;
  int status_ = 0;
  Headers headers_;
  Method method_ = Method::kGet;
  std::string url_;
  std::unique_ptr<BodyDecoder> decoder_;
  std::string refused_coding_;  // why the body cannot be decoded; "" when it can
  std::size_t max_body_bytes_ = 0;
  std::size_t decoded_bytes_ = 0;
};

class Client {
 public:
  // Binds the client to the current loop (throws std::logic_error outside one).
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const noexcept { return options_; }

  // Sends `request` and reads the whole reply, whatever its status. Throws http::Error for a
  // refused request (kInvalidRequest) or a failed exchange; aio::Cancelled when cancelled.
  aio::Awaitable<Response> send(Request request);

  // Sends `request` and returns once the reply's status and headers are in (after following
  // redirects when asked). Same failures as send().
  aio::Awaitable<Stream> open(Request request);

 private:
  std::shared_ptr<internal::Engine> engine();

  ClientOptions options_;
  aio::Loop& loop_;
  std::shared_ptr<internal::Engine> engine_;
};

}  // namespace http
