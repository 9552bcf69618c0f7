// spawn_blocking: runs a blocking function on the runtime's pool for blocking work.
// The awaiting coroutine gets the function's value, JoinError Failed (the exception's text)
// or, when its wait is cancelled through Asio, JoinError Cancelled at once; the function still
// runs to its end on the pool and its late result is discarded. Safe from any coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/waker.h"

namespace platform::runtime {

struct JoinError {
  enum class Kind { Failed, Cancelled };
  Kind kind;
  std::string text;  // the exception's text for Failed

  bool cancelled() const { return kind == Kind::Cancelled; }
  std::string message() const {
    return kind == Kind::Cancelled ? std::string("blocking job was cancelled")
                                   : "blocking job failed: " + text;
  }
};

template <typename R>
using BlockingResult = tl::expected<R, JoinError>;

// The pool of the live Runtime; a broken invariant when there is none.
boost::asio::thread_pool::executor_type blocking_executor();

// `fn` is taken by value: the job owns everything it works on.
template <typename Fn, typename R = std::invoke_result_t<Fn&>>
boost::asio::awaitable<BlockingResult<R>> spawn_blocking(
    boost::asio::thread_pool::executor_type pool, Fn fn) {
  struct Shared {
    std::mutex mutex;
    std::optional<BlockingResult<R>> result;
    std::weak_ptr<Waker::State> waker;
  };
  auto shared = std::make_shared<Shared>();
  Waker waker;
  shared->waker = waker.state();
  boost::asio::post(pool, [shared, fn = std::move(fn)]() mutable {
    BlockingResult<R> result = tl::unexpected(JoinError{JoinError::Kind::Failed, {}});
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result = BlockingResult<R>{};
      } else {
        result = BlockingResult<R>(fn());
      }
    } catch (...) {
      result = tl::unexpected(
          JoinError{JoinError::Kind::Failed, describe_exception(std::current_exception())});
    }
    std::shared_ptr<Waker::State> target;
    {
      std::lock_guard lock(shared->mutex);
      shared->result.emplace(std::move(result));
      target = shared->waker.lock();
    }
    if (target) detail::notify_all({target});
  });
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->result) co_return std::move(*shared->result);
    }
    try {
      co_await waker.wait();
    } catch (const boost::system::system_error&) {
      // Abandoned: the job finishes on the pool and its result goes nowhere.
      co_return tl::unexpected(JoinError{JoinError::Kind::Cancelled, {}});
    }
  }
}

template <typename Fn, typename R = std::invoke_result_t<Fn&>>
boost::asio::awaitable<BlockingResult<R>> spawn_blocking(Fn fn) {
  return spawn_blocking(blocking_executor(), std::move(fn));
}

}  // namespace platform::runtime
