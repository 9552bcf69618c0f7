// Bounded multi-producer, single-consumer queue.
// `make_queue<T>(capacity)` gives a Sender (copyable; each copy counts) and a Receiver (movable,
// one owner). The receiver sees the end only after the last sender is gone *and* every buffered
// item was taken. Once the receiver is gone or has called close(), every send fails and hands
// its item back. Senders and the receiver may be used from any thread; one Receiver must not be
// polled by two coroutines at once. Waiting sends are served first come, first served.
// `make_weighted_queue<T>(budget, weigh)` bounds the queue by the summed weight of its items
// instead of their number (try_send refuses an item that would pass the budget, unless the
// queue is empty): a queue of messages bounded by the bytes it holds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tl/expected.hpp>
#include <utility>

#include "platform/runtime/ring.h"
#include "platform/runtime/waker.h"

namespace platform::runtime {

// A waiting send failed because the receiver is gone or closed; the item comes back.
template <typename T>
struct SendError {
  T item;
};

enum class TrySendFailure { Full, Closed };

template <typename T>
struct TrySendError {
  TrySendFailure failure;
  T item;
};

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::function<std::size_t(const T&)> weigh;  // set for a weighted queue
  std::size_t budget = 0;
  std::size_t weight = 0;  // of the buffered items
  Ring<T> items;           // the buffered items
  std::size_t senders = 1;
  bool closed = false;  // receiver gone or closed
  WakerList receiver;
  WakerList waiting_senders;  // in arrival order

  std::size_t reserved = 0;  // places granted to woken senders that have not pushed yet

  bool ended_locked() const { return items.empty() && (senders == 0 || closed); }
  // A newcomer takes a place only when nobody waits and no place is promised.
  bool has_free_place_locked() const {
    return waiting_senders.empty() && items.size() + reserved < capacity;
  }
  // Hands a free place to the longest-waiting sender.
  void grant_locked() {
    if (!closed && items.size() + reserved < capacity && waiting_senders.notify_one()) ++reserved;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Puts the item in, waiting while the queue is full. Hands the item back once the receiver is
  // gone or closed, also while waiting. Cancelling the wait drops the item.
  boost::asio::awaitable<tl::expected<void, SendError<T>>> send(T item) const {
    Waker waker;  // notified only by this queue: a wake-up is a granted place or the close
    {
      std::unique_lock lock(state_->mutex);
      if (state_->closed) co_return tl::unexpected(SendError<T>{std::move(item)});
      if (state_->has_free_place_locked()) {
        push_locked(lock, std::move(item));
        co_return tl::expected<void, SendError<T>>{};
      }
      state_->waiting_senders.add(waker);
    }
    try {
      co_await waker.wait();
    } catch (...) {
      leave_wait(waker);
      throw;
    }
    std::unique_lock lock(state_->mutex);
    if (state_->closed) co_return tl::unexpected(SendError<T>{std::move(item)});
    --state_->reserved;
    push_locked(lock, std::move(item));
    co_return tl::expected<void, SendError<T>>{};
  }

  // Puts the item in without waiting, or hands it back: Full, or Closed when the receiver is
  // gone or closed.
  tl::expected<void, TrySendError<T>> try_send(T item) const {
    std::unique_lock lock(state_->mutex);
    if (state_->closed)
      return tl::unexpected(TrySendError<T>{TrySendFailure::Closed, std::move(item)});
    if (!state_->has_free_place_locked()) {
      return tl::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(item)});
    }
    if (state_->weigh && !state_->items.empty() &&
        state_->weight + state_->weigh(item) > state_->budget) {
      return tl::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(item)});
    }
    push_locked(lock, std::move(item));
    return {};
  }

  // True once the receiver is gone or has closed the queue.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_weighted_queue(
      std::size_t budget, std::function<std::size_t(const U&)> weigh);

  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void push_locked(std::unique_lock<std::mutex>& lock, T&& item) const {
    if (state_->weigh) state_->weight += state_->weigh(item);
    state_->items.push_back(std::move(item));
    auto wakers = state_->receiver.take();
    lock.unlock();
    detail::notify_all(wakers);
  }

  // A cancelled waiter leaves the line; one that was already granted a place passes it on.
  void leave_wait(const Waker& waker) const {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting_senders.contains(waker)) {
      state_->waiting_senders.remove(waker);
    } else if (!state_->closed) {
      --state_->reserved;
      state_->grant_locked();
    }
  }

  void release() {
    if (!state_) return;
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wakers = state_->receiver.take();
    }
    detail::notify_all(wakers);
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item; nothing once the queue is closed (or every sender is gone) and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    Waker waker;
    for (;;) {
      if (auto polled = poll_recv(waker)) co_return std::move(*polled);
      co_await waker.wait();
    }
  }

  // Ready: an item, or nothing for the end. Pending (std::nullopt outside): the waker is kept.
  std::optional<std::optional<T>> poll_recv(const Waker& waker) {
    std::unique_lock lock(state_->mutex);
    if (!state_->items.empty()) {
      return std::optional<std::optional<T>>(std::in_place, pop_locked(lock));
    }
    if (state_->ended_locked()) return std::optional<std::optional<T>>(std::in_place);
    state_->receiver.add(waker);
    return std::nullopt;
  }

  // An item if one is buffered right now.
  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return pop_locked(lock);
  }

  // Refuses further sends; the items already buffered can still be received.
  void close() {
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wakers = state_->waiting_senders.take();
    }
    detail::notify_all(wakers);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // The summed weight of the buffered items (0 for a queue that is not weighted).
  std::size_t weight() const {
    std::lock_guard lock(state_->mutex);
    return state_->weight;
  }

  // Select source: the next item, or nothing for the end.
  struct RecvSource {
    Receiver* receiver;
    std::optional<std::optional<T>> poll(const Waker& waker) const {
      return receiver->poll_recv(waker);
    }
  };
  RecvSource on_recv() { return RecvSource{this}; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t capacity);
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_weighted_queue(
      std::size_t budget, std::function<std::size_t(const U&)> weigh);

  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    if (state_->weigh) state_->weight -= state_->weigh(item);
    state_->grant_locked();
    lock.unlock();
    return item;
  }

  void release() {
    if (!state_) return;
    Ring<T> dropped;
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      dropped.swap(state_->items);
      wakers = state_->waiting_senders.take();
    }
    detail::notify_all(wakers);
    // Items die outside the lock: they may hold senders of this very queue.
    dropped.clear();
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("queue capacity must be at least 1");
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_weighted_queue(std::size_t budget,
                                                      std::function<std::size_t(const T&)> weigh) {
  if (budget == 0 || !weigh) throw std::invalid_argument("a weighted queue needs a budget");
  auto state = std::make_shared<detail::QueueState<T>>(SIZE_MAX);
  state->weigh = std::move(weigh);
  state->budget = budget;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace platform::runtime
