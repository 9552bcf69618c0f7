/*
 * Suspends the calling coroutine on a steady timer bound to its own executor, so wall-clock
 * changes do not matter; a cancelled wait throws.
 */
#include "platform/runtime/time.h"

namespace platform::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform::runtime
