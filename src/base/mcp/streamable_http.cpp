/*
 * Sends each message as an HTTP POST and turns the replies into Inbound items on inbound_, which
 * receive() hands out. send() gives every request a task of its own, running post(), exchange()
 * and read_reply(); the last reads a JSON body or an event stream, which resume() picks up again
 * with GET when it stops before the answer. Messages reach the queue through deliver(), and a
 * request's failure through post(). The tasks share session_id_, protocol_version_ and
 * generation_; when the server no longer knows the session, renegotiate() replays the saved
 * initialize under a lock and the request is sent once more.
 */
#include "base/mcp/streamable_http.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/http/error.hpp"
#include "base/http/sse.hpp"
#include "base/mcp/errors.hpp"
#include "base/mcp/internal/wire.hpp"

namespace mcp {
namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kProtocolHeader = "MCP-Protocol-Version";

// Notifications lack an id and answers lack a method, so neither counts. The difference decides
// whether send() waits for the POST, whether its reply is read and whether a failure is reported.
bool is_request(const Json& message) {
  return message.contains("method") && message.contains("id");
}

bool is_initialize(const Json& message) {
  auto method = message.find("method");
  return method != message.end() && *method == "initialize";
}

// Whether `message` is the answer to `request`.
bool answers(const Json& message, const Json& request) {
  return !message.contains("method") && message.contains("id") && request.contains("id") &&
         message["id"] == request["id"];
}

// Whether `data`, which could not be read, is the answer to `request`.
bool answers_unreadably(std::string_view data, const Json& request) {
  std::optional<std::int64_t> id = internal::unreadable_answer_id(data);
  auto request_id = request.find("id");
  return id && request_id != request.end() && *request_id == *id;
}

bool same_name(std::string_view a, std::string_view b) {
  // HTTP header names ignore case. The four-iterator form also compares lengths, and the casts
  // matter because std::tolower is undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(const std::optional<std::string>& content_type) {
  std::string type = content_type.value_or("");
  // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream". Without a ';' find() gives
  // npos and the whole value stays; a missing header gives "", which matches no type.
  type = type.substr(0, type.find(';'));
  type.erase(
      std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
      type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

void set_header(http::Headers& headers, std::string name, std::string value) {
  // Removes every header of that name first, so one from the caller's options is replaced and not
  // sent twice.
  std::erase_if(headers, [&](const http::Header& h) { return same_name(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// Throws http::StatusError unless the reply's status is 2xx.
aio::Awaitable<void> require_ok(http::Stream& stream) {
  if (stream.status() >= 200 && stream.status() < 300) co_return;
  // The rest of the reply is read first, so that the error is raised from a whole response and not
  // from an open stream.
  http::Response whole = co_await stream.collect();
  whole.raise_for_status();
}

}  // namespace

// What one request's reply has given so far.
struct StreamableHttpTransport::Reply {
  // Set by deliver() when the request's own answer arrives; it stops both read_events() and
  // resume().
  bool answered = false;
  // Kept across reconnects. While it is empty the stream cannot be resumed.
  std::string last_event_id;
  std::optional<std::chrono::milliseconds> retry;
  std::optional<Json>* capture = nullptr;  // keeps the answer instead of delivering it
};

std::shared_ptr<StreamableHttpTransport> StreamableHttpTransport::open(
    StreamableHttpOptions options) {
  return std::shared_ptr<StreamableHttpTransport>(new StreamableHttpTransport(std::move(options)));
}

StreamableHttpTransport::StreamableHttpTransport(StreamableHttpOptions options)
    : options_(std::move(options)),
      client_(http::ClientOptions{.connect_timeout = options_.connect_timeout,
                                  .read_timeout = options_.read_timeout,
                                  .allow_plain_http = options_.allow_plain_http,
                                  .ca_file = options_.ca_file}) {}

// The POST tasks hold the transport, so it ends only after they have.
StreamableHttpTransport::~StreamableHttpTransport() = default;

void StreamableHttpTransport::set_protocol_version(const std::string& version) {
  protocol_version_ = version;
}

http::Request StreamableHttpTransport::request_for(http::Method method,
                                                   std::optional<std::string> body) const {
  http::Request request{.method = method, .url = options_.url};
  // The caller's headers go in first, so the ones set below win over any of the same name.
  request.headers = options_.headers;
  if (body) {
    set_header(request.headers, "Accept", "application/json, text/event-stream");
    set_header(request.headers, "Content-Type", "application/json");
  } else {
    set_header(request.headers, "Accept", "text/event-stream");
  }
  if (session_id_) set_header(request.headers, kSessionHeader, *session_id_);
  if (protocol_version_) set_header(request.headers, kProtocolHeader, *protocol_version_);
  request.body = std::move(body);
  return request;
}

aio::Awaitable<void> StreamableHttpTransport::send(Json message) {
  if (closed_) throw ConnectionClosed();
  // Kept for renegotiate(), which sends it again when the server has lost the session.
  if (is_initialize(message)) initialize_message_ = message;
  // Finished tasks are cleared on each send, so posts_ does not grow with the number of requests
  // made.
  std::erase_if(posts_, [](const aio::Task<void>& t) { return t.done(); });
  if (!is_request(message)) {
    // Notifications and answers are posted in order, before anything sent after them (the
    // server must see notifications/initialized before the first request).
    co_await post(shared_from_this(), std::move(message));
    co_return;
  }
  // Returns before the POST has been made, so requests overlap; a failure comes back through
  // receive() as kRequestFailed, not from this call.
  posts_.push_back(aio::spawn(post(shared_from_this(), std::move(message)), "mcp http post"));
}

aio::Awaitable<Inbound> StreamableHttpTransport::receive() {
  // What was queued before close() is still handed out. After that this gives the same empty
  // Inbound that close() queues, so a further call does not wait for good.
  if (closed_ && inbound_.empty()) co_return Inbound{};
  co_return co_await inbound_.get();
}

aio::Awaitable<void> StreamableHttpTransport::post(std::shared_ptr<StreamableHttpTransport> self,
                                                   Json message) {
  std::exception_ptr failure;
  try {
    co_await self->exchange(message, /*may_renegotiate=*/true);
  } catch (...) {
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  // Only a request has a caller waiting under its id. The failure of a notification or an answer
  // ends here, and send() returns normally.
  if (failure && is_request(message)) {
    self->inbound_.put_nowait(Inbound{Inbound::Kind::kRequestFailed, message["id"], failure});
  }
}

aio::Awaitable<void> StreamableHttpTransport::exchange(const Json& message, bool may_renegotiate) {
  // Both values are read before the first suspension, as another task may replace the session
  // while this POST is under way. They describe the session this request really used.
  bool carried_session = session_id_.has_value();
  std::uint64_t generation = generation_;
  http::Stream stream =
      co_await client_.open(request_for(http::Method::kPost, internal::to_wire(message)));
  // In MCP, 404 to a message with a session id means that the session is gone. Only requests are
  // sent again, and may_renegotiate limits that to one retry; a second 404 falls through to
  // require_ok() and fails the request.
  if (stream.status() == 404 && carried_session && may_renegotiate && initialize_message_ &&
      is_request(message) && !is_initialize(message)) {
    stream.close();
    co_await renegotiate(generation);
    // request_for() builds the headers afresh, so the retry carries the new session id.
    co_await exchange(message, /*may_renegotiate=*/false);
    co_return;
  }
  co_await require_ok(stream);
  if (auto id = stream.header(kSessionHeader)) session_id_ = *id;
  if (!is_request(message)) co_return;  // an answer or a notification: nothing to read
  Reply reply;
  co_await read_reply(stream, message, reply);
}

aio::Awaitable<void> StreamableHttpTransport::read_reply(http::Stream& stream, const Json& message,
                                                         Reply& reply) {
  std::string type = media_type(stream.header("Content-Type"));
  if (type == "application/json") {
    http::Response whole = co_await stream.collect();
    std::optional<Json> body = internal::parse_json(whole.body);
    if (!body) throw MalformedResponse("reply body is not JSON");
    // A batch may hold other messages beside the answer; each item is delivered, and the check
    // below only asks that the answer was among them.
    if (body->is_array()) {
      for (Json& item : *body)
        deliver(std::move(item), message, reply);
    } else {
      deliver(std::move(*body), message, reply);
    }
    if (!reply.answered) throw MalformedResponse("reply without the request's answer");
    co_return;
  }
  if (type == "text/event-stream") {
    co_await read_events(stream, message, reply);
    // The stream ended or broke before the answer came, which is no failure yet: the server may go
    // on with it on a new stream.
    if (!reply.answered) co_await resume(message, reply);
    co_return;
  }
  if (stream.status() == 202) throw MalformedResponse("request accepted without an answer");
  throw MalformedResponse("reply of an unexpected content type");
}

aio::Awaitable<void> StreamableHttpTransport::read_events(http::Stream& stream, const Json& message,
                                                          Reply& reply) {
  http::SseParser parser;
  internal::NotificationBudget notifications;
  std::exception_ptr failure;
  try {
    while (!reply.answered && !failure) {
      std::optional<std::string> chunk = co_await stream.read();
      if (!chunk) break;
      aio::Duration pause = aio::Duration::zero();
      for (http::SseEvent& event : parser.feed(*chunk)) {
        // Noted before the event is filtered, so that priming events and notifications also move
        // the point from which resume() continues.
        if (!event.id.empty()) reply.last_event_id = event.id;
        if (event.type != "message" || event.data.empty()) continue;  // e.g. a priming event
        if (internal::is_notification_text(event.data)) {
          // Notifications are not used: skipped unparsed, their rate bounded.
          pause +=
              std::chrono::duration_cast<aio::Duration>(notifications.count(event.data.size()));
          continue;
        }
        if (std::optional<Json> parsed = internal::parse_json(event.data)) {
          deliver(std::move(*parsed), message, reply);
        } else if (answers_unreadably(event.data, message)) {
          // The answer did arrive but cannot be parsed, so waiting for more would not help. Other
          // unreadable events are passed over.
          failure = internal::unreadable_answer();
          break;
        }
      }
      if (parser.retry()) reply.retry = parser.retry();
      // Slept once per chunk and after its events, so a message that shares a chunk with many
      // notifications is delivered without the delay.
      if (pause > aio::Duration::zero()) co_await aio::sleep(pause);
    }
  } catch (const http::Error&) {
    failure = std::current_exception();
  }
  stream.close();
  // Thrown even when the stream had event ids: resuming cannot make an unreadable answer readable.
  if (failure && aio::holds<MalformedResponse>(failure)) std::rethrow_exception(failure);
  // A stream that broke can still be resumed when its events had ids.
  if (failure && !reply.answered && reply.last_event_id.empty()) std::rethrow_exception(failure);
}

aio::Awaitable<void> StreamableHttpTransport::resume(const Json& message, Reply& reply) {
  for (int attempt = 0; !reply.answered && attempt < options_.max_reconnects; ++attempt) {
    // Without an event id there is no position to ask for, so the loop stops and the request fails
    // below.
    if (reply.last_event_id.empty()) break;
    // The server's own retry value is capped: 60000 ms under a max_retry_delay of 5000 ms waits
    // 5000 ms. The cap does not apply to reconnect_delay, used when the server named none.
    std::chrono::milliseconds delay =
        reply.retry ? std::min(*reply.retry, options_.max_retry_delay) : options_.reconnect_delay;
    co_await aio::sleep(delay);
    http::Request request = request_for(http::Method::kGet, std::nullopt);
    set_header(request.headers, "Last-Event-ID", reply.last_event_id);
    http::Stream stream = co_await client_.open(std::move(request));
    // A refused reconnect throws and ends the attempts. A stream that merely breaks again returns
    // from read_events() normally, since an id is known, and uses up one attempt.
    co_await require_ok(stream);
    co_await read_events(stream, message, reply);
  }
  if (!reply.answered) throw ConnectionClosed();
}

void StreamableHttpTransport::deliver(Json message, const Json& request, Reply& reply) {
  if (!internal::is_message(message)) return;
  if (answers(message, request)) {
    reply.answered = true;
    if (reply.capture) {
      *reply.capture = std::move(message);
      return;
    }
  }
  // Everything else goes to the session too, such as a ping the server sends on the stream of a
  // running request.
  inbound_.put_nowait(Inbound{Inbound::Kind::kMessage, std::move(message), nullptr});
}

aio::Awaitable<void> StreamableHttpTransport::renegotiate(std::uint64_t generation) {
  auto held = co_await renegotiating_.acquire();
  // Two requests that both got 404 in generation 0 queue on the lock. The first raises the count
  // to 1; the second then sees 1 against its 0 and returns, to resend in the session already made.
  if (generation_ != generation) co_return;  // another request has already done it
  // Dropped first, or request_for() would put the dead session's id on the initialize request.
  session_id_.reset();
  const Json& initialize = *initialize_message_;
  http::Stream stream =
      co_await client_.open(request_for(http::Method::kPost, internal::to_wire(initialize)));
  co_await require_ok(stream);
  if (auto id = stream.header(kSessionHeader)) session_id_ = *id;
  std::optional<Json> answer;
  // Captured and kept out of inbound_: the ClientSession had its answer to this id when it first
  // initialized and no longer waits for one.
  Reply reply{.capture = &answer};
  co_await read_reply(stream, initialize, reply);
  // `answer` holds a value here, because read_reply() throws unless the answer was delivered.
  if (answer->contains("error") || !answer->contains("result")) {
    throw MalformedResponse("the server refused to start a new session");
  }
  // Raised only after the server has accepted, so after a failed attempt the next request waiting
  // on the lock tries again for itself.
  ++generation_;
  Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // Must not renegotiate in turn: the lock is still held here, and a nested call would wait for it
  // forever.
  co_await exchange(initialized, /*may_renegotiate=*/false);
}

aio::Awaitable<void> StreamableHttpTransport::close() {
  if (closed_) co_return;
  // Set before the first wait, so send() refuses new messages while the running posts are being
  // cancelled.
  closed_ = true;
  std::vector<aio::AnyTask> posts;
  for (auto& task : std::exchange(posts_, {})) {
    task.cancel();
    posts.push_back(task);
  }
  // The tasks have ended before the session id is read, so none of them can still change it or use
  // the session being deleted.
  co_await aio::wait_all(std::move(posts));
  if (session_id_) {
    http::Request request = request_for(http::Method::kDelete, std::nullopt);
    try {
      co_await aio::wait_for(client_.send(std::move(request)), options_.close_timeout);
    } catch (const std::exception&) {
      // The server may not support ending sessions, or be gone already.
    }
  }
  // Queued last, behind any messages already there, and wakes a receive() that is waiting.
  inbound_.put_nowait(Inbound{});
}

}  // namespace mcp
