// Timeouts and sleeps for coroutines.
// `with_timeout(op, d)` runs `op` against a timer: the value, or TimedOut when `d` passes
// first, in which case `op` is cancelled through Asio and awaited until it has ended (an
// operation that ignores cancellation delays the timeout). Exceptions of `op` propagate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
  using namespace boost::asio::experimental::awaitable_operators;
  // The choice between the two may be unbiased: a tie either way is a correct answer.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  auto outcome = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    if (outcome.index() == 0) co_return Timed<void>{};
    co_return tl::unexpected(TimedOut{});
  } else {
    if (outcome.index() == 0) co_return Timed<T>(std::move(std::get<0>(outcome)));
    co_return tl::unexpected(TimedOut{});
  }
}

}  // namespace platform::runtime
