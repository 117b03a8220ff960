#include "base/http/client.hpp"

#include <algorithm>
#include <utility>

#include "base/http/content_coding.hpp"
#include "base/http/domain_name.hpp"
#include "base/http/internal/engine.hpp"
#include "base/http/proxy_env.hpp"
#include "base/http/public_reach.hpp"
#include "base/http/url.hpp"

namespace http {
namespace {

using internal::Exchange;

void check_headers(const Headers& headers) {
  for (const Header& h : headers) {
    bool bad_name = h.name.empty();
    for (unsigned char c : h.name)
      bad_name = bad_name || c <= ' ' || c == ':' || c == 0x7f;
    if (bad_name) throw Error(ErrorKind::kInvalidRequest, "invalid request header name");
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Error(ErrorKind::kInvalidRequest,
                  "request header " + h.name + " holds a line break or NUL");
    }
  }
}

// Time-outs count from 1 ms to kLongestTimeout; beyond that clock arithmetic would overflow.
std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds t) {
  return std::clamp(t, std::chrono::milliseconds(1), kLongestTimeout);
}

internal::TransferSetup make_setup(const Request& req, const ClientOptions& options) {
  UrlParts parts = parse_url(req.url);
  if (parts.scheme != "http" && parts.scheme != "https") {
    throw Error(ErrorKind::kInvalidRequest,
                "only http and https addresses are allowed: " + redact_url(req.url));
  }
  bool loopback = is_loopback_host(parts.host);
  if (parts.scheme == "http" && !loopback && !options.allow_plain_http) {
    throw Error(ErrorKind::kInvalidRequest,
                "plain http is allowed only to this machine: " + redact_url(req.url));
  }
  check_headers(req.headers);
  internal::TransferSetup setup;
  setup.method = req.method;
  setup.url = req.url;
  setup.headers = req.headers;
  setup.body = req.body;
  setup.connect_timeout = clamp_timeout(req.connect_timeout.value_or(options.connect_timeout));
  setup.read_timeout = clamp_timeout(req.read_timeout.value_or(options.read_timeout));
  setup.max_body_bytes = req.max_body_bytes.value_or(options.max_body_bytes);
  setup.ca_file = options.ca_file;
  setup.user_agent = options.user_agent;
  setup.bypass_proxy = loopback;
  if (options.public_addresses_only && !loopback) {
    // The proxy is chosen here, as curl would choose it, so that the target is judged in any
    // case: by its connections when it is reached directly, by its name otherwise.
    setup.proxy = environment_proxy(parts.scheme, parts.host);
    setup.bypass_proxy = !setup.proxy;
  }
  setup.public_addresses_only = options.public_addresses_only && !setup.proxy;
  return setup;
}

// What a public-only client's request through `proxy` needs, judged before the proxy is asked,
// within the connect time-out: the target's name as it resolves here. A target with an address
// of this machine or a local network is refused (ErrorKind::kRefusedAddress). A proxy that takes
// names is asked by name (none is returned), also for a name that resolves only there: the
// proxy's network decides. A proxy that takes addresses gets the one judged: the answer pins the
// transfer to it (curl's "connect to" entry, the name kept for the Host header and TLS), unless
// the URL already names that address as it is written; so does one that takes names when `pin`.
aio::Awaitable<std::optional<std::string>> judge_proxied_target(Method method, std::string url,
                                                                std::string proxy,
                                                                std::chrono::milliseconds timeout,
                                                                bool pin) {
  const UrlParts parts = parse_url(url);
  Reach reach;
  try {
    reach = co_await aio::wait_for(judge_reach(parts.host), timeout);
  } catch (const aio::TimeoutError&) {
    throw Error(ErrorKind::kTimeout, describe_request(method, url) + ": the address of " +
                                         redact_url(url) + " was not found in time");
  }
  const bool by_name = proxy_resolves_names(proxy) && !pin;
  switch (reach.verdict) {
    case Verdict::kRefused:
      throw Error(ErrorKind::kRefusedAddress,
                  describe_request(method, url) + ": refused to connect to " + reach.address +
                      ", an address of this machine or a local network");
    case Verdict::kNotFound:
      if (by_name) co_return std::nullopt;
      throw Error(ErrorKind::kUnresolvedName, describe_request(method, url) + ": the name " +
                                                  parts.host + " could not be resolved (" +
                                                  reach.address + ")");
    case Verdict::kPublic:
      break;
  }
  if (by_name) co_return std::nullopt;
  const bool v6 = reach.address.find(':') != std::string::npos;
  const std::string written = v6 ? "[" + reach.address + "]" : reach.address;
  if (parts.host == written) co_return std::nullopt;
  // Any host and port of this one transfer: to the judged address at the URL's port.
  co_return "::" + written + ":" + parts.port;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(std::string_view url) {
  UrlParts p = parse_url(url);
  return p.scheme + "://" + p.host + ":" + p.port;
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return same_header_name(h.name, name); });
}

// Turns `req` into the request for the redirect target `location`.
void redirect(Request& req, int status, const std::string& location) {
  std::string next = resolve_url(req.url, location);
  if (origin_of(next) != origin_of(req.url)) {
    remove_header(req.headers, "Authorization");
    remove_header(req.headers, "Cookie");
  }
  bool to_get = status == 303 ? req.method != Method::kHead
                              : (status == 301 || status == 302) && req.method == Method::kPost;
  if (to_get) {
    req.method = Method::kGet;
    req.body.reset();
    remove_header(req.headers, "Content-Type");
    remove_header(req.headers, "Content-Length");
  }
  req.url = std::move(next);
}

}  // namespace

Stream::Stream(std::shared_ptr<internal::Engine> engine, std::shared_ptr<Exchange> exchange,
               Method method, std::string url, std::size_t max_body_bytes)
    : engine_(std::move(engine)),
      exchange_(std::move(exchange)),
      method_(method),
      url_(std::move(url)),
      max_body_bytes_(max_body_bytes) {}

Stream::Stream(Stream&& other) noexcept
    : engine_(std::move(other.engine_)),
      exchange_(std::move(other.exchange_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      method_(other.method_),
      url_(std::move(other.url_)),
      decoder_(std::move(other.decoder_)),
      refused_coding_(std::move(other.refused_coding_)),
      max_body_bytes_(other.max_body_bytes_),
      decoded_bytes_(other.decoded_bytes_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    engine_ = std::move(other.engine_);
    exchange_ = std::move(other.exchange_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    method_ = other.method_;
    url_ = std::move(other.url_);
    decoder_ = std::move(other.decoder_);
    refused_coding_ = std::move(other.refused_coding_);
    max_body_bytes_ = other.max_body_bytes_;
    decoded_bytes_ = other.decoded_bytes_;
  }
  return *this;
}

void Stream::take_head(int status, Headers headers) {
  status_ = status;
  headers_ = std::move(headers);
  // Repeated lines name the codings in the order they were applied, as one list would.
  std::optional<std::string> coding;
  for (const Header& h : headers_) {
    if (same_header_name(h.name, "Content-Encoding"))
      coding = coding ? *coding + ", " + h.value : h.value;
  }
  if (!coding) return;
  try {
    decoder_ = BodyDecoder::for_header(*coding);
  } catch (const Error& e) {
    // Said only when a body comes: a reply without one (HEAD, 304) is read as it is.
    refused_coding_ = e.what();
  }
  if (decoder_) remove_header(headers_, "Content-Length");
}

Stream::~Stream() {
  close();
}

void Stream::close() noexcept {
  if (!exchange_) return;
  bool finished;
  {
    std::lock_guard lock(exchange_->mu);
    finished = exchange_->finished;
  }
  if (!finished) engine_->cancel(exchange_);
  exchange_.reset();
  engine_.reset();
}

// A decoded body comes in pieces of at most this many bytes, however well its data compresses.
constexpr std::size_t kDecodedPieceBytes = 64 * 1024;

aio::Awaitable<std::optional<std::string>> Stream::read() {
  std::optional<std::string> piece;
  if (!decoder_ && refused_coding_.empty()) {
    piece = co_await read_raw();
  } else {
    piece = co_await read_decoded();
  }
  co_return piece;
}

aio::Awaitable<std::optional<std::string>> Stream::read_decoded() {
  // The decoder's failures name the request, as the transfer's do.
  const auto failed = [this](const Error& e) {
    close();
    return Error(e.kind(), describe_request(method_, url_) + ": " + e.what());
  };
  for (;;) {
    std::optional<std::string> piece;
    try {
      if (decoder_) piece = decoder_->take(kDecodedPieceBytes);
    } catch (const Error& e) {
      throw failed(e);
    }
    if (piece) {
      decoded_bytes_ += piece->size();
      if (decoded_bytes_ > max_body_bytes_) {
        throw failed(Error(ErrorKind::kTooLarge, "the decoded body is larger than " +
                                                     std::to_string(max_body_bytes_) + " bytes"));
      }
      co_return piece;
    }
    std::optional<std::string> raw = co_await read_raw();
    if (!raw) {
      try {
        if (decoder_) decoder_->finish();
      } catch (const Error& e) {
        throw failed(e);
      }
      co_return std::nullopt;
    }
    if (raw->empty()) continue;
    if (!refused_coding_.empty()) {
      throw failed(Error(ErrorKind::kUnsupportedCoding, refused_coding_));
    }
    decoder_->add(*raw);
  }
}

aio::Awaitable<std::optional<std::string>> Stream::read_raw() {
  for (;;) {
    if (!exchange_) co_return std::nullopt;
    std::shared_ptr<Exchange> ex = exchange_;
    std::optional<std::string> chunk;
    std::optional<internal::Failure> failure;
    bool resume = false;
    bool ended = false;
    {
      std::lock_guard lock(ex->mu);
      if (!ex->pending.empty()) {
        chunk = std::move(ex->pending);
        ex->pending.clear();
        resume = std::exchange(ex->paused, false);
      } else if (ex->finished) {
        ended = true;
        failure = ex->failure;
      }
    }
    if (resume) engine_->resume(ex);
    if (chunk) co_return chunk;
    if (ended) {
      exchange_.reset();
      engine_.reset();
      if (failure) throw Error(failure->kind, failure->message);
      co_return std::nullopt;
    }
    ex->changed.clear();
    co_await ex->changed.wait();
  }
}

aio::Awaitable<Response> Stream::collect() {
  Response r;
  while (std::optional<std::string> chunk = co_await read()) {
    if (r.body.empty()) {
      r.body = std::move(*chunk);
    } else {
      r.body += *chunk;
    }
  }
  r.status = status_;
  r.headers = headers_;
  r.method = method_;
  r.url = url_;
  co_return r;
}

Client::Client(ClientOptions options) : options_(std::move(options)), loop_(aio::current_loop()) {}

Client::~Client() = default;

std::shared_ptr<internal::Engine> Client::engine() {
  if (!engine_) engine_ = std::make_shared<internal::Engine>(loop_);
  return engine_;
}

aio::Awaitable<Response> Client::send(Request request) {
  Stream stream = co_await open(std::move(request));
  co_return co_await stream.collect();
}

aio::Awaitable<Stream> Client::open(Request request) {
  bool follow = request.follow_redirects.value_or(options_.follow_redirects);
  std::shared_ptr<internal::Engine> eng = engine();
  for (int hops = 0;; ++hops) {
    request.url = with_ascii_host(request.url);
    internal::TransferSetup setup = make_setup(request, options_);
    if (options_.public_addresses_only && setup.proxy) {
      setup.connect_to =
          co_await judge_proxied_target(request.method, request.url, *setup.proxy,
                                        setup.connect_timeout, options_.pin_proxied_targets);
    }
    Stream stream(eng, eng->start(setup), request.method, request.url, setup.max_body_bytes);
    Exchange& ex = *stream.exchange_;
    for (;;) {
      std::optional<internal::Failure> failure;
      bool head = false;
      {
        std::lock_guard lock(ex.mu);
        if (ex.head_done) {
          head = true;
          stream.take_head(ex.status, ex.headers);
        } else if (ex.finished) {
          failure = ex.failure.value_or(internal::Failure{
              ErrorKind::kProtocol, describe_request(request.method, request.url) + ": no reply"});
        }
      }
      if (failure) throw Error(failure->kind, failure->message);
      if (head) break;
      ex.changed.clear();
      co_await ex.changed.wait();
    }
    std::optional<std::string> location = stream.header("Location");
    if (!follow || !is_redirect(stream.status()) || !location) co_return std::move(stream);
    if (hops >= options_.max_redirects) {
      throw Error(ErrorKind::kProtocol,
                  describe_request(request.method, request.url) + ": too many redirects");
    }
    stream.close();
    redirect(request, stream.status(), *location);
  }
}

}  // namespace http
