// Fatal assertions for coroutine test bodies, where gtest's ASSERT_* (which `return`) cannot be
// used: on failure they record the failure and leave the coroutine with co_return.
//
//   CO_ASSERT_TRUE(row.has_value());
//   CO_ASSERT_EQ(rows.size(), 2u);
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " << #cond; \
    co_return;                                   \
  }

#define CO_ASSERT_EQ(a, b)                                                                   \
  if (!((a) == (b))) {                                                                       \
    ADD_FAILURE() << "expected " << #a << " == " << #b << ", got " << (a) << " and " << (b); \
    co_return;                                                                               \
  }
