/*
 * Resolves a host and turns the addresses found into a verdict: judge_reach strips brackets and
 * awaits the lookup, then judge examines the result without waiting.
 */
#include "base/http/public_reach.hpp"

#include <utility>

#include <netdb.h>

#include "base/aio/name_lookup.hpp"
#include "base/http/address_class.hpp"

namespace http {
namespace {

// The verdict on what the lookup found.
Reach judge(const aio::Addresses& found) {
  if (found.first() == nullptr) return {Verdict::kNotFound, found.reason()};
  // Every address must pass, since a name can have public and local ones together; the first
  // refused one settles the verdict and is reported.
  for (const addrinfo* a = found.first(); a != nullptr; a = a->ai_next) {
    if (!may_reach_publicly(*a->ai_addr, a->ai_addrlen))
      return {Verdict::kRefused, aio::numeric_host(*a)};
  }
  return {Verdict::kPublic, aio::numeric_host(*found.first())};
}

}  // namespace

aio::Awaitable<Reach> judge_reach(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const aio::Addresses found = co_await aio::look_up_names(std::move(host));
  co_return judge(found);
}

}  // namespace http
