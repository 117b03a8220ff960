// The coroutine assertions: one statement each, every argument evaluated once, a failure recorded
// and the coroutine left.
#include "tests/support/co_assert.hpp"

#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace test_support {
namespace {

// What a coroutine body did: how often its arguments ran and whether it reached its end.
struct CoAssertTrace {
  // Incremented inside the asserted expressions, so a macro that expanded its argument twice would
  // leave 2 here.
  int evaluations = 0;
  bool reached_end = false;
  bool took_else = false;
};

// Suspends once before answering, so an assertion that awaits it is really left and resumed in the
// middle of its argument.
aio::Awaitable<int> co_assert_answer() {
  co_await aio::yield_now();
  co_return 42;
}

// The first comparison sees 1: `expected` = 1 passes and goes on to the awaited one, any other
// value leaves before it.
aio::Awaitable<void> co_assert_eq_body(CoAssertTrace& trace, int expected) {
  CO_ASSERT_EQ(++trace.evaluations, expected);
  CO_ASSERT_EQ(co_await co_assert_answer(), 42);
  trace.reached_end = true;
}

aio::Awaitable<void> co_assert_true_body(CoAssertTrace& trace, bool holds) {
  // The increment stands left of &&, so it counts even when `holds` is false.
  CO_ASSERT_TRUE(++trace.evaluations > 0 && holds);
  trace.reached_end = true;
}

// An unbraced if/else around an assertion: the else belongs to the outer if.
aio::Awaitable<void> co_assert_in_if_else(CoAssertTrace& trace, bool outer) {
  // Left unbraced on purpose: a macro that was more than one statement would not compile here, and
  // one ending in an open if would capture the else.
  if (outer)
    CO_ASSERT_TRUE(++trace.evaluations > 0);
  else
    trace.took_else = true;
  trace.reached_end = true;
}

// The failures `body` records, each with its message.
std::vector<std::string> co_assert_failures(aio::Awaitable<void> body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // Runs on the calling thread, the only one whose failures the reporter intercepts.
    aio::run(std::move(body));
  }
  // The reporter is gone by now, so the caller's own EXPECT checks reach GoogleTest again.
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i)
    messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(CoAssert, APassingAssertionGoesOnAndEvaluatesItsArgumentsOnce) {
  CoAssertTrace eq;
  EXPECT_TRUE(co_assert_failures(co_assert_eq_body(eq, 1)).empty());
  EXPECT_EQ(eq.evaluations, 1);
  EXPECT_TRUE(eq.reached_end);
  CoAssertTrace truth;
  EXPECT_TRUE(co_assert_failures(co_assert_true_body(truth, true)).empty());
  EXPECT_EQ(truth.evaluations, 1);
  EXPECT_TRUE(truth.reached_end);
}

TEST(CoAssert, AFailingAssertionIsRecordedOnceAndLeavesTheCoroutine) {
  CoAssertTrace eq;
  // Expecting 5 against a count of 1 fails the first assertion.
  const std::vector<std::string> eq_failures = co_assert_failures(co_assert_eq_body(eq, 5));
  ASSERT_EQ(eq_failures.size(), 1u);
  // "Failed" is what ADD_FAILURE puts in front. The rest shows both expressions as written, then
  // their values.
  EXPECT_EQ(eq_failures[0], "Failed\nexpected ++trace.evaluations == expected, got 1 and 5");
  EXPECT_EQ(eq.evaluations, 1);
  EXPECT_FALSE(eq.reached_end);

  CoAssertTrace truth;
  const std::vector<std::string> true_failures =
      co_assert_failures(co_assert_true_body(truth, false));
  ASSERT_EQ(true_failures.size(), 1u);
  // A plain bool brings no message of its own, so no reason in parentheses follows.
  EXPECT_EQ(true_failures[0], "Failed\nexpected true: ++trace.evaluations > 0 && holds");
  EXPECT_EQ(truth.evaluations, 1);
  EXPECT_FALSE(truth.reached_end);
}

TEST(CoAssert, AnAssertionIsOneStatementInsideAnUnbracedIfElse) {
  CoAssertTrace taken;
  EXPECT_TRUE(co_assert_failures(co_assert_in_if_else(taken, true)).empty());
  EXPECT_EQ(taken.evaluations, 1);
  EXPECT_FALSE(taken.took_else);
  EXPECT_TRUE(taken.reached_end);
  // With the outer condition false the assertion must not run at all: no evaluation, the else
  // taken, and the end still reached.
  CoAssertTrace skipped;
  EXPECT_TRUE(co_assert_failures(co_assert_in_if_else(skipped, false)).empty());
  EXPECT_EQ(skipped.evaluations, 0);
  EXPECT_TRUE(skipped.took_else);
  EXPECT_TRUE(skipped.reached_end);
}

}  // namespace
}  // namespace test_support
