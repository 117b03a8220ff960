// The judgement of a target before a proxy is asked for it: its addresses as they resolve here.
#include "base/http/public_reach.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace {

http::Reach judged(std::string host) {
  return aio::run(http::judge_reach(std::move(host)));
}

TEST(PublicReach, TargetsAreJudgedByTheirOwnAddresses) {
  struct Case {
    const char* host;
    http::Verdict verdict;
    std::string address;
  };
  const Case cases[] = {
      {"93.184.215.14", http::Verdict::kPublic, "93.184.215.14"},
      {"0x5d.184.215.14", http::Verdict::kPublic, "93.184.215.14"},  // as the resolver reads it
      {"[2606:4700::1]", http::Verdict::kPublic, "2606:4700::1"},
      {"10.0.0.7", http::Verdict::kRefused, "10.0.0.7"},
      {"169.254.169.254", http::Verdict::kRefused, "169.254.169.254"},
      {"0xa.0.0.7", http::Verdict::kRefused, "10.0.0.7"},
      {"[::ffff:10.0.0.7]", http::Verdict::kRefused, "::ffff:10.0.0.7"},
      {"[::1]", http::Verdict::kRefused, "::1"},
  };
  for (const Case& c : cases) {
    const http::Reach r = judged(c.host);
    EXPECT_EQ(r.verdict, c.verdict) << c.host;
    EXPECT_EQ(r.address, c.address) << c.host;
  }
  EXPECT_EQ(judged("localhost").verdict, http::Verdict::kRefused);
  // Not found here: nothing to judge, and the resolver's reason is kept.
  const http::Reach unknown = judged("name.invalid");
  EXPECT_EQ(unknown.verdict, http::Verdict::kNotFound);
  EXPECT_FALSE(unknown.address.empty());
}

}  // namespace
