/*
 * Runs HTTP transfers on one background thread per Engine with libcurl's multi interface. start()
 * builds a Transfer on the caller's thread and queues it; cancel() and resume() queue commands as
 * well, and each push wakes the thread. In every round the thread applies the queued commands,
 * lets libcurl work, reports finished and silent transfers, and sleeps until something is due. The
 * curl callbacks write status, headers and body into the shared Exchange under its mutex, and
 * wake_locked tells the caller's loop that something changed.
 */
#include "base/http/internal/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/http/address_class.hpp"
#include "base/http/internal/curl_library.hpp"
#include "base/http/url.hpp"

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the thread sleeps without a reason to wake up.
constexpr std::chrono::milliseconds kMaxPoll{1000};
// A stream pauses its transfer while this many bytes wait to be taken.
constexpr std::size_t kPauseAt = 1024 * 1024;

// The back also loses CR and LF, since libcurl hands over header lines with their line end. The
// blank line that closes a head thus becomes empty, which is how on_header knows it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_header(const Headers& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

// Codes not listed count as protocol errors. That includes the write error on_body causes at the
// size cap, so failure_of tests too_large before it comes here.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::kUnresolvedName;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
      return ErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return ErrorKind::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::kTooLarge;
    case CURLE_URL_MALFORMAT:
      return ErrorKind::kInvalidRequest;
    default:
      return ErrorKind::kProtocol;
  }
}

// 1500 ms gives "1.5 s" and 30000 ms gives "30 s".
std::string seconds_text(std::chrono::milliseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// One transfer, owned by the transfer thread once it is started.
struct Transfer {
  Transfer() = default;
  // libcurl keeps raw pointers to this object and to its error buffer, so it must stay at one
  // address; deleting the copy rules out the move too.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The easy handle goes first because it refers to both lists, which libcurl does not copy.
  ~Transfer() {
    if (easy) curl().easy_cleanup(easy);
    if (header_list) curl().slist_free_all(header_list);
    if (connect_to) curl().slist_free_all(connect_to);
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  // libcurl reads the request body from here while sending and makes no copy, so it must not
  // change once the transfer is set up.
  std::string body;
  std::string url;
  std::string host;         // as the URL writes it
  std::string description;  // "POST https://host/path", for messages
  std::shared_ptr<Exchange> exchange;
  // Renewed by headers, body bytes, upload progress, the connection, the start and a resume; the
  // read time-out is measured from here.
  Clock::time_point last_activity = Clock::now();
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::size_t max_body_bytes = 0;
  std::size_t received = 0;
  curl_off_t uploaded = 0;
  // Until this is set only the connect time-out applies, afterwards only the read time-out.
  bool connected = false;
  // The transfer thread's own flag; Exchange has another, written under its mutex.
  bool paused = false;
  bool too_large = false;
  bool public_addresses_only = false;
  std::string refused_address;  // the last address not connected to, as text
  // Starts empty, so failure_of can tell whether libcurl wrote a text of its own.
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Posts one wake-up to the loop unless one is on its way. Called with `ex.mu` held.
void wake_locked(const std::shared_ptr<Exchange>& ex) {
  if (ex->wake_posted) return;
  ex->wake_posted = true;
  aio::post_to_loop(ex->loop, [ex] {
    {
      // The flag falls before `changed` is set, so whatever arrives from here on posts a new
      // wake-up and is not missed. Many body pieces before this point share one wake-up. The
      // captured pointer keeps the Exchange alive until then.
      std::lock_guard lock(ex->mu);
      ex->wake_posted = false;
    }
    ex->changed.set();
  });
}

// Called once per complete header line, the status line and the closing blank line included.
// Returning anything but the line's length would make libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t.last_activity = Clock::now();
  Exchange& ex = *t.exchange;
  if (line.substr(0, 5) == "HTTP/") {
    std::lock_guard lock(ex.mu);
    ex.headers.clear();  // a new reply (after 1xx)
    return line.size();
  }
  std::string_view text = trim(line);
  if (text.empty()) {
    long code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim 1xx reply ends with a blank line too; only a final status completes the head.
    if (code >= 200) {
      std::lock_guard lock(ex.mu);
      ex.status = static_cast<int>(code);
      ex.head_done = true;
      wake_locked(t.exchange);
    }
    return line.size();
  }
  std::lock_guard lock(ex.mu);
  // Joined to the previous value with one space: "a" followed by the line "  b" becomes "a b".
  if ((line[0] == ' ' || line[0] == '\t') && !ex.headers.empty()) {
    std::string& value = ex.headers.back().value;  // an obsolete folded line
    value.push_back(' ');
    value.append(text);
    return line.size();
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return line.size();
  ex.headers.push_back(
      {std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1)))});
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t len = size * count;
  t.last_activity = Clock::now();
  Exchange& ex = *t.exchange;
  std::lock_guard lock(ex.mu);
  // Tested before the piece is added, so `pending` can pass kPauseAt by up to one piece. libcurl
  // keeps a piece answered with a pause and delivers it again after the resume, so it must not be
  // counted or stored here.
  if (ex.pending.size() >= kPauseAt) {
    ex.paused = true;
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A piece that would cross the cap is refused whole: with a cap of 100 and 90 received, 10 more
  // bytes pass and 11 end the transfer. This also holds for replies that announce no length.
  if (t.received + len > t.max_body_bytes) {
    t.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t.received += len;
  ex.pending.append(data, len);
  // Body bytes mean the head is over, so the status is published here if on_header has not done
  // it.
  if (!ex.head_done) {
    long code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    ex.status = static_cast<int>(code);
    ex.head_done = true;
  }
  wake_locked(t.exchange);
  return len;
}

// libcurl calls this when the connection is ready, before it sends the request; expire_idle
// watches the transfer from now on.
int on_connected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.connected = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  // libcurl calls this regularly even when nothing moves, so only a changed upload count is
  // activity. Otherwise a silent server would never time out.
  if (ulnow != t.uploaded) {
    t.uploaded = ulnow;
    t.last_activity = Clock::now();
  }
  return 0;
}

// The numeric form of `address`, for messages.
std::string address_text(const curl_sockaddr& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  sockaddr_storage storage{};
  // The copy is bounded by the storage, which has room and alignment for both IPv4 and IPv6
  // addresses.
  std::memcpy(&storage, &address.addr, std::min<std::size_t>(address.addrlen, sizeof storage));
  const void* bytes =
      address.family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr);
  if (!::inet_ntop(address.family, bytes, buf, sizeof buf)) return "an unknown address";
  return buf;
}

// Opens the socket for each address curl tries; refuses the ones a public-only transfer must not
// reach, before anything is sent to them.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  // A bad socket makes libcurl go on to the host's next address. If none can be connected to, the
  // transfer ends with CURLE_COULDNT_CONNECT, and failure_of uses the text kept here.
  if (t.public_addresses_only && !may_reach_publicly(address->addr, address->addrlen)) {
    t.refused_address = address_text(*address);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl_easy_setopt is variadic and reads its argument with the type the option expects, so callers
// must pass exactly a long, a curl_off_t or a pointer. A plain int where a long is read would be
// wrong.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  if (curl().easy_setopt(easy, option, value) != CURLE_OK) {
    throw Error(ErrorKind::kInvalidRequest, "the HTTP library refused a request setting");
  }
}

void set_method_and_body(Transfer& t, Method method, bool has_body) {
  CURL* e = t.easy;
  // A body goes out the way a POST sends one, with only the method's name changed for other
  // methods. The explicit size lets the body hold zero bytes, and a POST without a body is sent
  // with length 0.
  if (has_body || method == Method::kPost) {
    if (method == Method::kPost) {
      set(e, CURLOPT_POST, 1L);
    } else {
      set(e, CURLOPT_CUSTOMREQUEST, std::string(to_string(method)).c_str());
    }
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    set(e, CURLOPT_POSTFIELDS, t.body.c_str());
    return;
  }
  // Requests without a body. HEAD needs NOBODY rather than a custom name, or libcurl would wait
  // for a body that never comes. POST has returned above and is listed only to make the switch
  // complete.
  switch (method) {
    case Method::kGet:
      set(e, CURLOPT_HTTPGET, 1L);
      return;
    case Method::kHead:
      set(e, CURLOPT_NOBODY, 1L);
      return;
    case Method::kPost:
    case Method::kPut:
    case Method::kPatch:
    case Method::kDelete:
      set(e, CURLOPT_CUSTOMREQUEST, std::string(to_string(method)).c_str());
      return;
  }
}

// Runs on the caller's thread, so a bad setting throws there before anything is queued; the
// Transfer then frees what it already owns.
std::unique_ptr<Transfer> make_transfer(const TransferSetup& setup, aio::Loop& loop) {
  auto t = std::make_unique<Transfer>();
  t->easy = curl().easy_init();
  if (!t->easy) throw Error(ErrorKind::kInvalidRequest, "the HTTP library could not start");
  t->exchange = std::make_shared<Exchange>(loop);
  t->url = setup.url;
  t->host = parse_url(setup.url).host;
  t->description = describe_request(setup.method, setup.url);
  t->connect_timeout = setup.connect_timeout;
  t->read_timeout = setup.read_timeout;
  t->max_body_bytes = setup.max_body_bytes;
  t->body = setup.body.value_or("");
  t->public_addresses_only = setup.public_addresses_only;

  // Redirects come back as ordinary replies, since libcurl does not follow them. NOSIGNAL keeps
  // libcurl from using signals for its time-outs, which does not suit a program with threads. The
  // proxy's own CONNECT headers are suppressed below, so on_header sees only the reply to the
  // request itself.
  CURL* e = t->easy;
  set(e, CURLOPT_URL, t->url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_QUICK_EXIT, 1L);
  set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (setup.ca_file) set(e, CURLOPT_CAINFO, setup.ca_file->c_str());
  if (setup.proxy) {
    set(e, CURLOPT_PROXY, setup.proxy->c_str());
    set(e, CURLOPT_NOPROXY, "");  // exactly this proxy, whatever no_proxy says
    if (setup.connect_to) {
      t->connect_to = curl().slist_append(nullptr, setup.connect_to->c_str());
      if (!t->connect_to) throw Error(ErrorKind::kInvalidRequest, "out of memory for a setting");
      set(e, CURLOPT_CONNECT_TO, t->connect_to);
    }
  } else if (setup.bypass_proxy) {
    set(e, CURLOPT_NOPROXY, "*");
  }
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connect_timeout.count()));
  // curl_off_t is signed: a cap of the largest size_t would turn into -1 in the cast, so it is
  // lowered to the largest curl_off_t first.
  constexpr std::size_t kLargestCap = std::numeric_limits<curl_off_t>::max();
  set(e, CURLOPT_MAXFILESIZE_LARGE,
      static_cast<curl_off_t>(std::min(setup.max_body_bytes, kLargestCap)));
  if (!setup.user_agent.empty()) set(e, CURLOPT_USERAGENT, setup.user_agent.c_str());
  set(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  set(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_PREREQFUNCTION, &on_connected);
  set(e, CURLOPT_PREREQDATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(e, CURLOPT_XFERINFODATA, static_cast<void*>(t.get()));
  set(e, CURLOPT_NOPROGRESS, 0L);
  if (setup.public_addresses_only) {
    set(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    set(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(t.get()));
  }

  for (const Header& h : setup.headers) {
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove the
    // header instead.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl().slist_append(t->header_list, line.c_str());
    if (!next) throw Error(ErrorKind::kInvalidRequest, "out of memory for request headers");
    // Stored only after the null test: a failed append leaves the old list intact, and the
    // Transfer still has to free it.
    t->header_list = next;
  }
  // Never wait for "100 Continue"; a body without a declared type goes out without one.
  std::vector<std::string> suppress;
  // A name with nothing after the colon removes the header libcurl would add itself; one given by
  // the caller stays.
  if (!has_header(setup.headers, "Expect")) suppress.push_back("Expect:");
  if (!has_header(setup.headers, "Content-Type")) suppress.push_back("Content-Type:");
  for (const std::string& line : suppress) {
    curl_slist* next = curl().slist_append(t->header_list, line.c_str());
    if (!next) throw Error(ErrorKind::kInvalidRequest, "out of memory for request headers");
    t->header_list = next;
  }
  set(e, CURLOPT_HTTPHEADER, t->header_list);
  set_method_and_body(*t, setup.method, setup.body.has_value());
  return t;
}

// Whether `code` ended a transfer whose reply head had not been read whole because the head was
// longer than the library takes. Older libraries report one over-long header line as running out
// of memory and too many header bytes as a receive error with their own text.
bool head_too_large(const Transfer& t, CURLcode code) {
  {
    // Once the head was complete, the same codes mean something else.
    std::lock_guard lock(t.exchange->mu);
    if (t.exchange->head_done) return false;
  }
#if LIBCURL_VERSION_NUM >= 0x080600
  if (code == CURLE_TOO_LARGE) return true;
#endif
  // Tested whatever the headers' version, because the library loaded at run time can differ from
  // the headers compiled against.
  if (code == CURLE_OUT_OF_MEMORY) return true;
  return code == CURLE_RECV_ERROR &&
         std::string_view(t.error_buffer).starts_with("Too large response headers");
}

// Goes from the specific causes to the general one. The early tests catch cases whose curl code
// alone would give a misleading kind.
Failure failure_of(const Transfer& t, CURLcode code) {
  if (head_too_large(t, code)) {
    return {ErrorKind::kTooLarge, t.description + ": the server's reply headers were too large"};
  }
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return {ErrorKind::kTooLarge, t.description + ": reply body larger than " +
                                      std::to_string(t.max_body_bytes) + " bytes"};
  }
  // Both conditions are needed: if one address was refused but another accepted the connection, a
  // later failure has its own code and is reported as such.
  if (!t.refused_address.empty() && code == CURLE_COULDNT_CONNECT) {
    return {ErrorKind::kRefusedAddress, t.description + ": refused to connect to " +
                                            t.refused_address +
                                            ", an address of this machine or a local network"};
  }
  // A proxy that would not open the tunnel: its answer is the reason, whatever curl makes of it.
  long proxy_status = 0;
  curl().easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
  // Zero when no tunnel was asked for; 407, for example, gives kProxyRefused.
  if (proxy_status >= 300) {
    const int status = static_cast<int>(proxy_status);
    return {ErrorKind::kProxyRefused,
            t.description + ": the proxy refused the request: " + std::to_string(status) + " " +
                std::string(reason_phrase(status))};
  }
  ErrorKind kind = kind_of(code);
  if (kind == ErrorKind::kTimeout) {
    // The only time limit given to libcurl is the connect one, so its time-out code means that.
    // Silence after connecting is found by expire_idle.
    return {kind, t.description + ": no connection within " + seconds_text(t.connect_timeout)};
  }
  if (kind == ErrorKind::kUnresolvedName) {
    return {kind, t.description + ": the name " + t.host + " could not be resolved"};
  }
  std::string detail = t.error_buffer[0] ? t.error_buffer : curl().easy_strerror(code);
  return {kind, t.description + ": " + detail};
}

}  // namespace

// `mu` guards `commands` and `stopping`. While the thread runs, other threads touch `multi` only
// through multi_wakeup, which libcurl allows from any thread.
struct Engine::Impl {
  struct Command {
    enum class Type { kStart, kCancel, kResume };
    Type type;
    std::shared_ptr<Exchange> exchange;
    std::unique_ptr<Transfer> transfer;  // kStart only
  };

  explicit Impl(aio::Loop& l) : loop(l) {
    multi = curl().multi_init();
    if (!multi) throw Error(ErrorKind::kInvalidRequest, "the HTTP library could not start");
    // Started in the body, when all members are built, including those declared after `thread`.
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // Ends a sleep in multi_poll, which could otherwise delay the join by up to kMaxPoll. After
    // the join this thread may use `transfers`; the easy handles must leave `multi` before they
    // are cleaned up, and `multi` goes last.
    curl().multi_wakeup(multi);
    thread.join();
    for (auto& [ex, t] : transfers)
      curl().multi_remove_handle(multi, t->easy);
    transfers.clear();
    curl().multi_cleanup(multi);
  }

  void push(Command command) {
    {
      std::lock_guard lock(mu);
      commands.push_back(std::move(command));
    }
    // A wake-up sent while the thread is not polling makes its next poll return at once, so a
    // command pushed just after the swap in run() does not wait.
    curl().multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::vector<Command> batch;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        // Taking the whole batch keeps the lock short: the commands run without it, in the order
        // they were pushed.
        batch.swap(commands);
      }
      for (Command& c : batch)
        apply(c);
      int running = 0;
      curl().multi_perform(multi, &running);
      collect_finished();
      expire_idle();
      curl().multi_poll(multi, nullptr, 0, static_cast<int>(poll_wait().count()), nullptr);
    }
  }

  void apply(Command& c) {
    switch (c.type) {
      case Command::Type::kStart: {
        Transfer* t = c.transfer.get();
        t->last_activity = Clock::now();
        if (curl().multi_add_handle(multi, t->easy) != CURLM_OK) {
          // Not remove(): the handle is in neither `multi` nor the map. The Transfer is still
          // owned by the command and goes away with the batch.
          finish(*t,
                 Failure{ErrorKind::kInvalidRequest, t->description + ": could not be started"});
          return;
        }
        transfers.emplace(c.exchange.get(), std::move(c.transfer));
        return;
      }
      case Command::Type::kCancel: {
        auto it = transfers.find(c.exchange.get());
        // The transfer may have finished before the command was read. A cancelled one is dropped
        // without finish(), so its Exchange gets no failure and no wake-up from here.
        if (it == transfers.end()) return;
        curl().multi_remove_handle(multi, it->second->easy);
        transfers.erase(it);
        return;
      }
      case Command::Type::kResume: {
        auto it = transfers.find(c.exchange.get());
        if (it == transfers.end() || !it->second->paused) return;
        Transfer& t = *it->second;
        // Cleared before the call because libcurl may deliver data from inside easy_pause, and
        // on_body may then pause again; clearing it afterwards would lose that. Renewing the time
        // keeps the pause from counting as silence.
        t.paused = false;
        t.last_activity = Clock::now();
        curl().easy_pause(t.easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // Copied now, since the message is no longer valid once remove() takes the handle out of
      // `multi`.
      CURLcode code = msg->data.result;
      std::optional<Failure> failure;
      if (code != CURLE_OK) failure = failure_of(*t, code);
      remove(*t, std::move(failure));
    }
  }

  void expire_idle() {
    auto now = Clock::now();
    // Collected first, because remove() erases from the map this loop walks through.
    std::vector<Transfer*> expired;
    for (auto& [ex, t] : transfers) {
      // A paused transfer is silent because its reader is behind, so it does not expire.
      if (t->connected && !t->paused && now - t->last_activity >= t->read_timeout) {
        expired.push_back(t.get());
      }
    }
    for (Transfer* t : expired) {
      remove(*t, Failure{ErrorKind::kTimeout,
                         t->description + ": no data for " + seconds_text(t->read_timeout)});
    }
  }

  std::chrono::milliseconds poll_wait() const {
    auto wait = kMaxPoll;
    auto now = Clock::now();
    for (const auto& [ex, t] : transfers) {
      if (!t->connected || t->paused) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->last_activity +
                                                                        t->read_timeout - now);
      // The cast rounds down, so 1 ms is added to wake after the deadline and not just before it:
      // 4.6 ms left becomes 4, then 5. An overdue transfer gives 0, and the shortest wait wins.
      wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
    }
    return wait;
  }

  // Marks the transfer finished (with `failure`, if any), wakes the loop and drops it.
  void remove(Transfer& t, std::optional<Failure> failure) {
    // The handle leaves `multi` before the Transfer's destructor cleans it up. finish() still
    // reads from the handle, so the erase comes last, and `t` is gone after it.
    curl().multi_remove_handle(multi, t.easy);
    finish(t, std::move(failure));
    transfers.erase(t.exchange.get());
  }

  void finish(Transfer& t, std::optional<Failure> failure) {
    Exchange& ex = *t.exchange;
    long code = 0;
    curl().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    std::lock_guard lock(ex.mu);
    // On success the status is published even if no callback did so. After a failure head_done
    // keeps its value, which tells a reply cut short from none at all.
    if (!failure && !ex.head_done) {
      ex.status = static_cast<int>(code);
      ex.head_done = true;
    }
    ex.finished = true;
    ex.failure = std::move(failure);
    wake_locked(t.exchange);
  }

  aio::Loop& loop;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mu;
  std::vector<Command> commands;
  bool stopping = false;
  // Keyed by the raw pointer, which stays valid because each Transfer holds a shared pointer to
  // its Exchange.
  std::unordered_map<Exchange*, std::unique_ptr<Transfer>> transfers;  // transfer thread only
};

Engine::Engine(aio::Loop& loop) : impl_(std::make_unique<Impl>(loop)) {}

Engine::~Engine() = default;

std::shared_ptr<Exchange> Engine::start(const TransferSetup& setup) {
  std::unique_ptr<Transfer> t = make_transfer(setup, impl_->loop);
  // Copied before the Transfer is moved into the command.
  std::shared_ptr<Exchange> ex = t->exchange;
  impl_->push({Impl::Command::Type::kStart, ex, std::move(t)});
  return ex;
}

// Returns before the transfer thread has acted, so the Exchange can still change for a moment.
void Engine::cancel(const std::shared_ptr<Exchange>& exchange) {
  impl_->push({Impl::Command::Type::kCancel, exchange, nullptr});
}

// Has no effect on a transfer that is not paused or has already ended.
void Engine::resume(const std::shared_ptr<Exchange>& exchange) {
  impl_->push({Impl::Command::Type::kResume, exchange, nullptr});
}

}  // namespace http::internal
