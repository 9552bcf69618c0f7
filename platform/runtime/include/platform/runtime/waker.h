// Waker: the one wake-up signal that every primitive of this layer is built on.
// Primitives expose `poll_*(waker)` calls that either give a ready value or remember the waker
// and notify it on their next change; a coroutine polls, then waits on its waker, and polls
// again. `notify()` may be called from any thread, at any time, also before anyone waits: it
// leaves one permit, so a change between a poll and the wait is never lost. Only one coroutine
// may wait on a given waker at a time. Waiting honours Asio cancellation (operation_aborted).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::runtime {

class Waker {
 public:
  struct State;

  Waker();

  // Wakes the waiting coroutine, or leaves one permit for the next wait.
  void notify() const;

  // Completes once notified (consuming the permit); throws operation_aborted when cancelled.
  boost::asio::awaitable<void> wait() const;

  // Drops a pending permit; used before a fresh round of polls.
  void reset() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Holds back the wake-ups this thread makes until the outermost batch on it ends, then hands
// them to their executors with one post per executor: a broadcast to many coroutines spread
// over a few threads costs a few cross-thread wake-ups, not one per coroutine. Each
// executor still resumes its coroutines in the order they were woken. For synchronous
// stretches only: nothing inside may suspend, since the batch belongs to the thread.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

 private:
  bool outermost_;
};

namespace detail {

// Most primitives have one or two wakers registered at a time: kept inline, no allocation.
using Wakers = boost::container::small_vector<std::weak_ptr<Waker::State>, 2>;

// The wakers to notify on a primitive's next change. Guarded by the owning primitive's lock;
// a waker registered twice is kept once, and wakers whose owners are gone are pruned.
class WakerList {
 public:
  void add(const Waker& waker);
  void remove(const Waker& waker);
  bool contains(const Waker& waker) const;
  bool empty() const { return wakers_.empty(); }
  // Takes every registered waker out of the list; notify them with `notify_all`.
  Wakers take() { return std::exchange(wakers_, {}); }
  // Notifies the first live waker and removes it; returns whether one was found.
  bool notify_one();
  // Notifies every waker and clears the list.
  void notify_all();

 private:
  Wakers wakers_;
};

void notify_all(const Wakers& wakers);

}  // namespace detail
}  // namespace platform::runtime
