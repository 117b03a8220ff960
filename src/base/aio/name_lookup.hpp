// Looking up a host's addresses without holding a thread of the caller's: the C library's lookup
// (getaddrinfo_a: the system's resolver, /etc/hosts included) runs on the C library's own lookup
// threads. Nothing ever waits for a lookup to end, neither the caller nor a loop's shutdown: an
// abandoned lookup's answer, when it comes, is dropped there. A lookup that is never answered
// costs that library thread the resolver's own time-out.
//
//   aio::Addresses found = co_await aio::look_up_names("example.com");     // in a task
//   for (const addrinfo* a = found.first(); a != nullptr; a = a->ai_next) ...numeric_host(*a)...
//
//   aio::start_name_lookup("example.com", "443", [](aio::Addresses found) { ... });  // any thread
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/aio/awaitable.hpp"

struct addrinfo;

namespace aio {

// What a lookup found: addresses for stream sockets, or none and the resolver's reason. Copies
// share the addresses.
class Addresses {
 public:
  Addresses() = default;
  // Takes `list` (from getaddrinfo, may be null) and the lookup's result code.
  Addresses(int error, addrinfo* list);

  // The first address; null when none was found.
  const addrinfo* first() const { return list_.get(); }
  // Why none was found ("Name or service not known"); "no address" for an empty answer.
  std::string reason() const;

 private:
  int error_ = 0;
  std::shared_ptr<addrinfo> list_;
};

// An address as numeric text (IPv6 without brackets); "an unknown address" when it has none.
std::string numeric_host(const addrinfo& address);

// Starts looking up `host` (a name, or an address literal in any form the resolver reads such as
// 0x7f.1; IPv6 without brackets) and, when `port` is not empty, that numeric port. `answered`
// runs once with what was found: on a thread of the C library, or at once on the calling thread
// when the lookup cannot start. Any thread.
void start_name_lookup(std::string host, std::string port, std::function<void(Addresses)> answered);

// The same, awaited: a cancelled await throws aio::Cancelled at once and the lookup's answer is
// dropped when it comes. Never fails otherwise: a lookup that cannot start gives its reason.
Awaitable<Addresses> look_up_names(std::string host, std::string port = "");

}  // namespace aio
