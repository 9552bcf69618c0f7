// Waiting for something a test can observe, rather than sleeping and hoping it happened. Each
// wait is bounded generously, so that a loaded machine slows a test down but does not fail it,
// and returns whether the condition held, for the test to assert.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::testing {

// Long enough for any test step on a loaded machine; a test that fails waits this long once.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);
// How often a polled condition is looked at again.
inline constexpr std::chrono::milliseconds kPollInterval = std::chrono::milliseconds(10);

// Polls `ready()` from a test thread until it returns true (then true) or `timeout` passed
// (then false).
template <typename Predicate>
bool wait_until(Predicate&& ready, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// The same inside a coroutine: polls on the coroutine's own executor without blocking it.
// (No default argument on a coroutine: g++ 12 mishandles them.)
template <typename Predicate>
boost::asio::awaitable<bool> co_wait_until(Predicate ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}
template <typename Predicate>
boost::asio::awaitable<bool> co_wait_until(Predicate ready) {
  return co_wait_until(std::move(ready), kPatience);
}

// A one-way flag one thread raises and another waits for.
class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True once set; false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;  // guarded by mutex_
};

}  // namespace platform::testing
