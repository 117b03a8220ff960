// Fatal assertions for coroutine test bodies, where gtest's ASSERT_* (which `return`) cannot be
// used: on failure they record the failure and leave the coroutine with co_return.
//
//   CO_ASSERT_TRUE(row.has_value());
//   CO_ASSERT_EQ(rows.size(), 2u);
//
// Each is one statement (safe in an unbraced if/else) and evaluates each argument exactly once;
// an argument may be a co_await expression.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace test_support::co_assert_detail {

// Success when `holds` converts to true; keeps the message of an AssertionResult.
template <class T>
::testing::AssertionResult check_true(const char* text, const T& holds) {
  const ::testing::AssertionResult result(holds);
  if (result) return result;
  ::testing::AssertionResult failure = ::testing::AssertionFailure() << "expected true: " << text;
  const std::string why = result.message();
  if (!why.empty()) failure << " (" << why << ")";
  return failure;
}

template <class A, class B>
::testing::AssertionResult check_eq(const char* a_text, const char* b_text, const A& a,
                                    const B& b) {
  if (a == b) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected " << a_text << " == " << b_text << ", got " << ::testing::PrintToString(a)
         << " and " << ::testing::PrintToString(b);
}

}  // namespace test_support::co_assert_detail

#define CO_ASSERT_TRUE(cond)                                         \
  do {                                                               \
    const ::testing::AssertionResult co_assert_result_ =             \
        ::test_support::co_assert_detail::check_true(#cond, (cond)); \
    if (!co_assert_result_) {                                        \
      ADD_FAILURE() << co_assert_result_.message();                  \
      co_return;                                                     \
    }                                                                \
  } while (false)

#define CO_ASSERT_EQ(a, b)                                            \
  do {                                                                \
    const ::testing::AssertionResult co_assert_result_ =              \
        ::test_support::co_assert_detail::check_eq(#a, #b, (a), (b)); \
    if (!co_assert_result_) {                                         \
      ADD_FAILURE() << co_assert_result_.message();                   \
      co_return;                                                      \
    }                                                                 \
  } while (false)
