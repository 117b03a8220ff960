// Waiting for a condition: success as soon as it holds, a failure that says how long it waited
// otherwise; the coroutine form lets the loop's other tasks run meanwhile.
#include "tests/support/eventually.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace test_support {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, ChecksUntilTheConditionHolds) {
  int checks = 0;
  EXPECT_TRUE(eventually([&] { return ++checks == 3; }, {.every = 1ms}));
  EXPECT_EQ(checks, 3);
}

TEST(Eventually, GivesUpAfterItsPatienceAndSaysSo) {
  int checks = 0;
  const ::testing::AssertionResult result =
      eventually([&] { return ++checks < 0; }, {.patience = 30ms, .every = 5ms});
  EXPECT_FALSE(result);
  EXPECT_GE(checks, 2);
  EXPECT_NE(std::string(result.message()).find("did not hold within 30 ms"), std::string::npos)
      << result.message();
}

// Sets `done` after a few turns of the loop.
aio::Awaitable<void> eventually_test_set_later(bool& done) {
  for (int i = 0; i < 3; ++i)
    co_await aio::yield_now();
  done = true;
}

aio::Awaitable<bool> eventually_test_wait_on_loop() {
  bool done = false;
  aio::Task<void> setter = aio::spawn(eventually_test_set_later(done), "setter");
  const ::testing::AssertionResult seen = co_await co_eventually([&] { return done; });
  co_await setter;
  co_return static_cast<bool>(seen);
}

TEST(Eventually, OnTheLoopLetsOtherTasksRunWhileItWaits) {
  EXPECT_TRUE(aio::run(eventually_test_wait_on_loop()));
}

aio::Awaitable<std::string> eventually_test_give_up_on_loop() {
  const Wait brief{.patience = 20ms, .every = 5ms};
  const ::testing::AssertionResult seen = co_await co_eventually([] { return false; }, brief);
  co_return seen ? std::string("held") : std::string(seen.message());
}

TEST(Eventually, OnTheLoopGivesUpAfterItsPatience) {
  EXPECT_NE(aio::run(eventually_test_give_up_on_loop()).find("did not hold within 20 ms"),
            std::string::npos);
}

}  // namespace
}  // namespace test_support
