// ASSERT_* returns from the function it is in, which a coroutine cannot do: these record the
// failure and co_return instead. Only for coroutines returning awaitable<void>.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition)               \
  do {                                          \
    if (!(condition)) {                         \
      ADD_FAILURE() << "expected: " #condition; \
      co_return;                                \
    }                                           \
  } while (false)
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
