/*
 * Matches answers to callers over a Transport through pending_, which maps each request id to the
 * future its sender waits on. send_request() registers the future, sends the message and waits,
 * while the reader task from start() passes what it receives to handle_message(), which completes
 * the future or replies to the server through post(). The list, call and read methods add
 * parameters and a shape check around send_request(). end() is where a connection finishes: it
 * sets closed_ and end_reason_, fails what is pending, and from then on new requests and
 * notifications throw that reason.
 */
#include "base/mcp/session.hpp"

#include <algorithm>
#include <utility>

#include "base/mcp/errors.hpp"
#include "base/mcp/internal/wire.hpp"

namespace mcp {
namespace {

constexpr int kMethodNotFound = -32601;

// Sends a request and waits for its answer: one step, so that a time limit covers both.
aio::Awaitable<Json> exchange(std::shared_ptr<Transport> transport, Json message,
                              aio::Future<Json> answer) {
  co_await transport->send(std::move(message));
  co_return co_await answer;
}

// The request id of an answer, when it is one of ours (an integer).
std::optional<std::int64_t> answer_id(const Json& message) {
  auto id = message.find("id");
  // Ids sent from here come from next_id_ and are integers, so an answer whose id is null or the
  // string "7" matches no request and is ignored.
  if (id == message.end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

// A missing key is an error only when `required` is set, but a key that is present must hold an
// array either way: "content": null throws even though "content" may be left out.
void require_list(const Json& result, const char* key, bool required) {
  auto it = result.find(key);
  if (it == result.end()) {
    if (required) throw MalformedResponse(std::string("result without \"") + key + "\"");
    return;
  }
  if (!it->is_array()) throw MalformedResponse(std::string("\"") + key + "\" is not a list");
}

std::optional<Json> with_cursor(const std::optional<std::string>& cursor) {
  // Without a cursor the request carries no params member at all; an empty string still counts as
  // a cursor and is sent.
  if (!cursor) return std::nullopt;
  return Json{{"cursor", *cursor}};
}

}  // namespace

// The base is built before version_, so the text has copied `version` by the time it is moved
// from.
UnsupportedProtocolVersion::UnsupportedProtocolVersion(std::string version)
    : Error("the server speaks MCP protocol version '" + version +
            "', which this client does not support (newest supported: " + kLatestProtocolVersion +
            ")"),
      version_(std::move(version)) {}

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05", "2024-10-07"};
  return versions;
}

ClientSession::ClientSession(std::shared_ptr<Transport> transport, SessionOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

// The reader and the background sends hold the session, so it ends only after they have.
ClientSession::~ClientSession() = default;

std::shared_ptr<ClientSession> ClientSession::start(std::shared_ptr<Transport> transport,
                                                    SessionOptions options) {
  std::shared_ptr<ClientSession> session(
      new ClientSession(std::move(transport), std::move(options)));
  // Spawned only once a shared_ptr owns the session: the loop takes a share of it, and post(),
  // reached from the loop, calls shared_from_this().
  session->reader_ = aio::spawn(read_loop(session), "mcp session reader");
  return session;
}

aio::Awaitable<void> ClientSession::read_loop(std::shared_ptr<ClientSession> self) {
  // The loop holds the session only while it runs; close() cancels it.
  for (;;) {
    Inbound in;
    std::exception_ptr failure;
    try {
      in = co_await self->transport_->receive();
    } catch (...) {
      // Cancellation passes through instead of becoming the end reason; close() cancels this task
      // and calls end() itself.
      aio::rethrow_if_cancelled();
      failure = std::current_exception();
    }
    if (failure) {
      self->end(failure);
      co_return;
    }
    switch (in.kind) {
      case Inbound::Kind::kMessage:
        self->handle_message(std::move(in.message));
        break;
      case Inbound::Kind::kRequestFailed:
        // Here `message` holds just the id of the request that failed. Only that request fails;
        // the loop and the other requests go on.
        if (in.message.is_number_integer()) {
          self->fail_pending(in.message.get<std::int64_t>(), in.error);
        }
        break;
      case Inbound::Kind::kClosed:
        self->end(in.error);
        co_return;
    }
  }
}

void ClientSession::handle_message(Json message) {
  if (!internal::is_message(message)) return;
  // Tested before any id is looked up: the server numbers its own requests, so one of them may
  // carry an id that is also in pending_ and must not be taken for its answer.
  if (message.contains("method")) {
    if (message.contains("id")) answer_request(message);
    return;  // notifications from the server are not used
  }
  std::optional<std::int64_t> id = answer_id(message);
  if (!id) return;
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;  // late answer of a forgotten request
  // The copy shares its state with the future send_request() waits on. With the entry erased
  // first, a second answer with the same id finds nothing and is dropped.
  aio::Future<Json> answer = it->second;
  pending_.erase(it);
  auto error = message.find("error");
  if (error != message.end()) {
    // An error of the wrong shape still fails the request: {"error": "boom"} gives code 0 and the
    // default text. When an answer holds both error and result, the error wins.
    int code = 0;
    std::string text = "error without a message";
    if (error->is_object()) {
      auto c = error->find("code");
      if (c != error->end() && c->is_number_integer()) code = c->get<int>();
      auto m = error->find("message");
      if (m != error->end() && m->is_string()) text = m->get<std::string>();
    }
    answer.set_exception(std::make_exception_ptr(RpcError(code, text)));
    return;
  }
  // Any value counts as a result here, null included; send_request() then refuses what is not an
  // object.
  auto result = message.find("result");
  if (result == message.end()) {
    answer.set_exception(
        std::make_exception_ptr(MalformedResponse("answer without result or error")));
    return;
  }
  answer.set_result(std::move(*result));
}

void ClientSession::answer_request(const Json& request) {
  // The id goes back exactly as it came, since the server may use strings as well as numbers.
  Json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (request["method"] == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  post(std::move(reply));
}

void ClientSession::fail_pending(std::int64_t id, std::exception_ptr error) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // A transport that gives no reason is reported as ConnectionClosed, so the future never gets a
  // null exception.
  it->second.set_exception(error ? error : std::make_exception_ptr(ConnectionClosed()));
  pending_.erase(it);
}

void ClientSession::end(std::exception_ptr reason) {
  // The first reason stays: close() after a transport failure does not replace what later requests
  // throw.
  if (closed_) return;
  closed_ = true;
  end_reason_ = reason ? reason : std::make_exception_ptr(ConnectionClosed());
  // The map is emptied before any future completes, so the erase(id) in a woken send_request()
  // finds nothing to remove and cannot disturb this loop.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, answer] : pending)
    answer.set_exception(end_reason_);
  closed_event_.set();
}

// Returns without waiting for the send, so a slow transport does not hold up the reader, which
// calls this from handle_message().
void ClientSession::post(Json message) {
  if (background_.size() >= kMaxBackgroundSends) return;  // the server is not reading: drop it
  background_.add(aio::spawn(send_detached(shared_from_this(), std::move(message))));
}

aio::Awaitable<void> ClientSession::send_detached(std::shared_ptr<ClientSession> self,
                                                  Json message) {
  try {
    co_await self->transport_->send(std::move(message));
  } catch (...) {
    aio::rethrow_if_cancelled();  // nobody waits for it: a failed send is dropped
  }
}

aio::Awaitable<Json> ClientSession::send_request(std::string method, std::optional<Json> params,
                                                 RequestOptions options) {
  if (closed_) std::rethrow_exception(end_reason_);
  std::int64_t id = next_id_++;
  // `method` is copied, not moved, because it is compared with "initialize" after the wait.
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) message["params"] = std::move(*params);
  aio::Future<Json> answer;
  // Registered before the send, as the answer may arrive while the send is still suspended;
  // handle_message() would drop it if the id were unknown.
  pending_.emplace(id, answer);

  Json result;
  std::exception_ptr failure;
  try {
    if (options.timeout) {
      result = co_await aio::wait_for(exchange(transport_, std::move(message), answer),
                                      *options.timeout);
    } else {
      result = co_await exchange(transport_, std::move(message), answer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // After a normal answer the entry is already gone. This serves the time limit, the cancelled
  // caller and the failed send, after which a late answer must find nothing.
  pending_.erase(id);
  if (failure) {
    // Only when the caller left or the time ran out may the server still be working on the
    // request. After an RpcError it has already answered, and there is nothing to cancel.
    bool abandoned = aio::is_cancelled(failure) || aio::holds<aio::TimeoutError>(failure);
    if (abandoned && !closed_ && method != "initialize") {
      Json params = {{"requestId", id}, {"reason", "The request was cancelled by the client."}};
      post({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", params}});
    }
    std::rethrow_exception(failure);
  }
  if (!result.is_object()) throw MalformedResponse("result is not an object");
  co_return result;
}

aio::Awaitable<void> ClientSession::send_notification(std::string method,
                                                      std::optional<Json> params) {
  if (closed_) std::rethrow_exception(end_reason_);
  Json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (params) message["params"] = std::move(*params);
  co_await transport_->send(std::move(message));
}

aio::Awaitable<Json> ClientSession::initialize(RequestOptions options) {
  Json params = {
      {"protocolVersion", kLatestProtocolVersion},
      {"capabilities", Json::object()},
      {"clientInfo",
       {{"name", options_.client_info.name}, {"version", options_.client_info.version}}}};
  Json result = co_await send_request("initialize", std::move(params), options);
  auto version = result.find("protocolVersion");
  auto capabilities = result.find("capabilities");
  auto server_info = result.find("serverInfo");
  if (version == result.end() || !version->is_string() || capabilities == result.end() ||
      !capabilities->is_object() || server_info == result.end() || !server_info->is_object()) {
    throw MalformedResponse(
        "initialize result without protocolVersion, capabilities or serverInfo");
  }
  std::string agreed = version->get<std::string>();
  const auto& known = supported_protocol_versions();
  // The server may pick an older revision than the one offered: "2025-03-26" is accepted in reply
  // to "2025-11-25". An unknown one throws before the session or the transport has stored
  // anything.
  if (std::find(known.begin(), known.end(), agreed) == known.end()) {
    throw UnsupportedProtocolVersion(agreed);
  }
  protocol_version_ = agreed;
  // Set before the notification goes out, so a transport that states the version with each message
  // already does so for notifications/initialized.
  transport_->set_protocol_version(agreed);
  co_await send_notification("notifications/initialized");
  co_return result;
}

aio::Awaitable<Json> ClientSession::list_tools(std::optional<std::string> cursor,
                                               RequestOptions options) {
  Json result = co_await send_request("tools/list", with_cursor(cursor), options);
  require_list(result, "tools", /*required=*/true);
  co_return result;
}

aio::Awaitable<Json> ClientSession::list_resources(std::optional<std::string> cursor,
                                                   RequestOptions options) {
  Json result = co_await send_request("resources/list", with_cursor(cursor), options);
  require_list(result, "resources", /*required=*/true);
  co_return result;
}

aio::Awaitable<Json> ClientSession::call_tool(std::string name, Json arguments,
                                              RequestOptions options) {
  Json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  Json result = co_await send_request("tools/call", std::move(params), options);
  // A result without "content" is accepted and returned unchanged, unlike the lists the other
  // calls require.
  require_list(result, "content", /*required=*/false);
  co_return result;
}

aio::Awaitable<Json> ClientSession::read_resource(std::string uri, RequestOptions options) {
  Json params = {{"uri", std::move(uri)}};
  Json result = co_await send_request("resources/read", std::move(params), options);
  require_list(result, "contents", /*required=*/true);
  co_return result;
}

aio::Awaitable<void> ClientSession::wait_closed() {
  // end() sets the event and nothing here clears it, so a call made after the end returns at once.
  co_await closed_event_.wait();
}

aio::Awaitable<void> ClientSession::close() {
  std::vector<aio::AnyTask> tasks;
  if (reader_.valid()) {
    reader_.cancel();
    tasks.push_back(reader_);
  }
  for (const aio::AnyTask& task : background_.tasks()) {
    task.cancel();
    tasks.push_back(task);
  }
  // Runs before the wait, so callers with pending requests fail without waiting for the cancelled
  // tasks to finish. The null reason becomes ConnectionClosed, unless the connection had already
  // ended for another.
  end(nullptr);
  co_await aio::wait_all(std::move(tasks));
}

}  // namespace mcp
