#include "base/http/public_reach.hpp"

#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

#include "base/aio/future.hpp"
#include "base/http/address_class.hpp"

namespace http {
namespace {

// One lookup, shared by the awaiting task and the C library until the library has answered.
struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  // The awaiting task's future; reset when the task leaves, so the answer is dropped then.
  std::optional<aio::Future<Reach>> waiter;
};

std::string numeric_text(const addrinfo& a) {
  char text[NI_MAXHOST] = {};
  if (::getnameinfo(a.ai_addr, a.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "an unknown address";
  }
  return text;
}

// The verdict on what the lookup found; frees it.
Reach judge(gaicb& request) {
  const int rc = ::gai_error(&request);
  addrinfo* found = request.ar_result;
  request.ar_result = nullptr;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  if (rc != 0 || found == nullptr) {
    return {Verdict::kNotFound, rc != 0 ? ::gai_strerror(rc) : "no address"};
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (!may_reach_publicly(*a->ai_addr, a->ai_addrlen))
      return {Verdict::kRefused, numeric_text(*a)};
  }
  return {Verdict::kPublic, numeric_text(*found)};
}

// Runs on a thread of the C library once the lookup has ended. `value` holds a heap copy of the
// lookup's shared pointer, which this call owns.
void on_answer(sigval value) {
  const std::unique_ptr<std::shared_ptr<Lookup>> owner(
      static_cast<std::shared_ptr<Lookup>*>(value.sival_ptr));
  Lookup& lookup = **owner;
  Reach reach = judge(lookup.request);
  std::lock_guard lock(lookup.mu);
  if (lookup.waiter) lookup.waiter->set_result(std::move(reach));
}

// Drops the awaiting task's interest when it leaves, answered or not.
struct Leave {
  std::shared_ptr<Lookup> lookup;
  ~Leave() {
    std::lock_guard lock(lookup->mu);
    lookup->waiter.reset();
  }
};

}  // namespace

aio::Awaitable<Reach> judge_reach(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto lookup = std::make_shared<Lookup>();
  lookup->name = std::move(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  aio::Future<Reach> answered;
  lookup->waiter = answered;
  const Leave leave{lookup};

  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = &on_answer;
  auto owner = std::make_unique<std::shared_ptr<Lookup>>(lookup);
  notify.sigev_value.sival_ptr = owner.get();
  gaicb* requests[] = {&lookup->request};
  const int rc = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notify);
  if (rc != 0) co_return Reach{Verdict::kNotFound, ::gai_strerror(rc)};
  static_cast<void>(owner.release());  // the answer's call owns it now
  co_return co_await answered;
}

}  // namespace http
