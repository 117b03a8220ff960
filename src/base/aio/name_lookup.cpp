/*
 * Resolves host names through getaddrinfo_a and hands the result to a callback or an awaiting
 * task. A lookup that has started lives on the heap until on_answer, on a library thread, takes it
 * back and passes its Addresses to the callback. For the awaited form that callback completes a
 * Future, provided the mutex-guarded Interest shows that the task still waits.
 */
#include "base/aio/name_lookup.hpp"

#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

#include "base/aio/future.hpp"

namespace aio {
namespace {

// One lookup: the C library holds its parts until it answers; the answer's call then owns it.
struct Lookup {
  std::string host;
  std::string port;
  addrinfo hints{};
  // Holds pointers into host, port and hints, so the Lookup must stay at one address while the
  // request runs.
  gaicb request{};
  std::function<void(Addresses)> answered;
};

// Runs on a thread of the C library once the lookup has ended.
void on_answer(sigval value) {
  const std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(value.sival_ptr));
  Addresses found(::gai_error(&lookup->request), lookup->request.ar_result);
  lookup->request.ar_result = nullptr;
  lookup->answered(std::move(found));
}

// The awaiting task's interest in an answer; dropped when the task leaves, answered or not.
struct Interest {
  std::mutex mu;
  std::optional<Future<Addresses>> waiter;
};

struct Leave {
  std::shared_ptr<Interest> interest;
  // Runs however the coroutine ends, by cancellation too. Under the lock it either comes before
  // the answer, which is then dropped, or waits until set_result has returned.
  ~Leave() {
    std::lock_guard lock(interest->mu);
    interest->waiter.reset();
  }
};

}  // namespace

Addresses::Addresses(int error, addrinfo* list)
    : error_(error), list_(list, [](addrinfo* a) {
        // shared_ptr calls a custom deleter for a null pointer too, hence the check.
        if (a != nullptr) ::freeaddrinfo(a);
      }) {}

std::string Addresses::reason() const {
  if (error_ != 0) return ::gai_strerror(error_);
  return list_ ? "" : "no address";
}

std::string numeric_host(const addrinfo& address) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "an unknown address";
  }
  return text;
}

void start_name_lookup(std::string host, std::string port,
                       std::function<void(Addresses)> answered) {
  auto lookup = std::make_unique<Lookup>();
  lookup->host = std::move(host);
  lookup->port = std::move(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  // With this flag a port of "443" is accepted, while a service name such as "https" makes the
  // lookup fail.
  lookup->hints.ai_flags = lookup->port.empty() ? 0 : AI_NUMERICSERV;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.empty() ? nullptr : lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  lookup->answered = std::move(answered);
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = &on_answer;
  notify.sigev_value.sival_ptr = lookup.get();
  gaicb* requests[] = {&lookup->request};
  const int rc = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notify);
  if (rc != 0) {
    lookup->answered(Addresses(rc, nullptr));
    return;
  }
  // on_answer may already have deleted the lookup by now; release() only gives up the pointer and
  // does not touch the object.
  static_cast<void>(lookup.release());  // the answer's call owns it now
}

Awaitable<Addresses> look_up_names(std::string host, std::string port) {
  auto interest = std::make_shared<Interest>();
  Future<Addresses> answer;
  interest->waiter = answer;
  const Leave leave{interest};
  // Shares the Interest because the answer can come after this coroutine's frame is gone.
  start_name_lookup(std::move(host), std::move(port), [interest](Addresses found) {
    std::lock_guard lock(interest->mu);
    if (interest->waiter) interest->waiter->set_result(std::move(found));
  });
  co_return co_await answer;
}

}  // namespace aio
