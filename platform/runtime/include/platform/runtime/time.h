// Timeouts and sleeps for coroutines.
// `with_timeout(op, d)` runs `op` against a timer: the value, or TimedOut when `d` passes
// first, in which case `op` is cancelled through Asio and awaited until it has ended (an
// operation that ignores cancellation delays the timeout). Exceptions of `op` propagate.
// `op` runs as its own coroutine on the caller's executor; `T` must be default-constructible.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>

namespace platform::runtime {

struct TimedOut {};

template <typename T>
using Timed = tl::expected<T, TimedOut>;

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

template <typename T>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> op,
                                              std::chrono::steady_clock::duration duration) {
  namespace asio = boost::asio;
  // Whichever finishes first, by success or by failure, wins; the other is cancelled and
  // awaited. (operator|| would wait out a failure for the timer's success.)
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(op), asio::deferred), timer.async_wait(asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, error, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) co_return tl::unexpected(TimedOut{});
    if (error) std::rethrow_exception(error);
    co_return Timed<void>{};
  } else {
    auto [order, error, value, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) co_return tl::unexpected(TimedOut{});
    if (error) std::rethrow_exception(error);
    co_return Timed<T>(std::move(value));
  }
}

}  // namespace platform::runtime
