// A private network for tests of where a client's requests go: a child process in network and
// mount namespaces of its own (and a user namespace when not run as root), with nothing but its
// own loopback, whose resolver is a DNS stand-in on 127.0.0.1:53 that answers as the test says
// (say, a public address first and a private one after: a name that rebinds). Nothing done there
// can reach another machine.
//
//   std::optional<std::string> seen = test_support::in_private_network(
//       [](const std::string& name, int type, int asked) -> test_support::Answer {
//         if (name != "rebind.test") return std::nullopt;        // no such name
//         if (type != 1) return std::vector<std::string>{};      // no IPv6 address
//         return std::vector<std::string>{asked == 0 ? "93.184.215.14" : "10.0.0.7"};
//       },
//       [] { return std::string("what happened in there"); });
//   if (!seen) GTEST_SKIP() << "namespaces are not available here";
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The addresses of a name (empty: none of that type), or nullopt: no such name.
using Answer = std::optional<std::vector<std::string>>;
// The one address of an answer that is never sent: the query goes unanswered, as by a resolver
// that is down.
inline constexpr const char* kNoReply = "(no reply)";
// `name` in lower case without the final dot, `type` 1 (A) or 28 (AAAA), `asked` how many times
// this name and type were asked before.
using Resolver = std::function<Answer(const std::string& name, int type, int asked)>;

// Runs `body` in the private network and answers what it returned (or "failed: " and why), or
// nullopt when the namespaces cannot be set up here. Call it while the test process runs no
// threads of its own: the child is forked. The system's resolver there waits `resolver_patience`
// for each of its two tries.
std::optional<std::string> in_private_network(
    Resolver resolver, const std::function<std::string()>& body,
    std::chrono::seconds resolver_patience = std::chrono::seconds(1));

}  // namespace test_support
