// Timeouts and sleeps for coroutines.
// `with_timeout(op, d)` runs `op` against a timer: the value, or TimedOut when `d` passes
// first, in which case `op` is cancelled through Asio and awaited until it has ended (an
// operation that ignores cancellation delays the timeout). Exceptions of `op` propagate.
// A cancellation of the caller is passed on to `op`, awaited, and rethrown.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <type_traits>
#include <variant>

#include "platform/runtime/waker.h"

namespace platform::runtime {

struct TimedOut {};

template <typename T>
using Timed = tl::expected<T, TimedOut>;

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when);

namespace detail {

template <typename T>
struct TimedRun {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  std::optional<Value> value;
  std::exception_ptr error;
  bool done = false;
  bool expired = false;
  Waker waker;
};

}  // namespace detail

// Call from a coroutine on a strand (TaskSet tasks and block_on are): `op` runs beside it on
// the same executor and is cancelled from it.
template <typename T>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> op,
                                              std::chrono::steady_clock::duration duration) {
  namespace asio = boost::asio;
  using Run = detail::TimedRun<T>;
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>();
  asio::cancellation_signal cancel_op;
  // The value travels through `run`, so `T` needs no default constructor.
  auto body = [](asio::awaitable<T> op, std::shared_ptr<Run> run) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      run->value.emplace();
    } else {
      run->value.emplace(co_await std::move(op));
    }
  };
  auto started = body(std::move(op), run);
  asio::co_spawn(executor, std::move(started),
                 asio::bind_cancellation_slot(cancel_op.slot(), [run](std::exception_ptr error) {
                   {
                     std::lock_guard lock(run->mutex);
                     run->error = error;
                     run->done = true;
                   }
                   run->waker.notify();
                 }));
  asio::steady_timer timer(executor, duration);
  timer.async_wait([run](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(run->mutex);
      run->expired = true;
    }
    run->waker.notify();
  });

  // Waits until the operation has ended; its frame may refer to the caller's objects.
  auto finished = [&run]() {
    std::lock_guard lock(run->mutex);
    return run->done;
  };
  bool timed_out = false;
  std::exception_ptr outer_cancel;
  for (;;) {
    {
      std::lock_guard lock(run->mutex);
      if (run->done) break;
      if (run->expired) {
        timed_out = true;
        break;
      }
    }
    try {
      co_await run->waker.wait();
    } catch (const boost::system::system_error&) {
      outer_cancel = std::current_exception();
      break;
    }
  }
  if (!finished()) {
    cancel_op.emit(asio::cancellation_type::terminal);
    // Nothing may cut this wait short: the operation's frame may still use the caller's objects.
    co_await asio::this_coro::reset_cancellation_state();
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!finished()) {
      try {
        co_await run->waker.wait();
      } catch (const boost::system::system_error&) {
        outer_cancel = std::current_exception();
      }
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  timer.cancel();
  if (outer_cancel) std::rethrow_exception(outer_cancel);
  if (timed_out) co_return tl::unexpected(TimedOut{});
  if (run->error) std::rethrow_exception(run->error);
  if constexpr (std::is_void_v<T>) {
    co_return Timed<void>{};
  } else {
    co_return Timed<T>(std::move(*run->value));
  }
}

}  // namespace platform::runtime
