// Test helpers: run a coroutine on a fresh multi-threaded Runtime and yield inside a strand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>

#include "platform/runtime/runtime.h"
#include "platform/testing/co_assert.h"

namespace platform::runtime::testing {

inline std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::create(RuntimeOptions{4, 4});
  if (!runtime) throw std::runtime_error(runtime.error().message());
  return std::move(*runtime);
}

// Runs `body(runtime)` as the async main of a fresh four-thread runtime.
template <typename Body>
auto run_async(Body body) {
  auto runtime = make_runtime();
  return runtime->block_on(body(*runtime));
}

// Lets other work on the same executor run.
inline boost::asio::awaitable<void> yield_now(int times = 1) {
  for (int i = 0; i < times; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

}  // namespace platform::runtime::testing
