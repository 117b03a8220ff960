// Judging where a host leads before a proxy is asked for it, for a client kept off this machine
// and its local networks (http/address_class.hpp, may_reach_publicly): the host as it resolves
// here, looked up without holding any thread of the caller's.
//
//   http::Reach r = co_await http::judge_reach("example.com");
//   r.verdict == http::Verdict::kPublic; r.address == "93.184.215.14"
//   (co_await http::judge_reach("10.0.0.7")).verdict == http::Verdict::kRefused
//
// The lookup is aio::look_up_names (the system's resolver on the C library's own threads). A
// cancelled await returns at once: the lookup is abandoned and its answer, when it comes, is
// dropped there; nothing waits for it, neither the caller nor its loop's shutdown. Bound the wait
// with aio::wait_for.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"

namespace http {

enum class Verdict {
  kPublic,    // every address is one that may be reached
  kRefused,   // one of its addresses is this machine's or a local network's
  kNotFound,  // the name resolves to nothing here (what a proxy finds for it is not judged)
};

struct Reach {
  Verdict verdict = Verdict::kNotFound;
  // kPublic: the first address; kRefused: the first refused one; as numeric text, IPv6 without
  // brackets. kNotFound: the resolver's reason ("Name or service not known").
  std::string address;
};

// Judges `host` (an ASCII name, or an address literal in any form the system's resolver reads,
// such as 0x7f.1 or [::1]). Throws aio::Cancelled when cancelled; never fails otherwise: a
// lookup that cannot even start is kNotFound with its reason.
aio::Awaitable<Reach> judge_reach(std::string host);

}  // namespace http
