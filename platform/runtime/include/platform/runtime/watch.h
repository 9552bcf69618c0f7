// Watched value: one value with a version, written by counted senders, read by receivers.
// `make_watch(initial)` gives a WatchSender (copyable; each copy counts) and a WatchReceiver
// (copyable; each copy keeps its own last-seen version). Writers bump the version only on a
// real change (`send_if_modified`) or on every `send`. `changed()` reports a version the
// receiver has not seen, even after every sender is gone, and "closed" only after that.
// Every call is safe from any thread; `borrow()` takes a shared lock and never waits on a
// writer for long: do not hold its guard across a suspension point.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tl/expected.hpp>
#include <utility>

#include "platform/runtime/waker.h"

namespace platform::runtime {

// Every sender is gone and the receiver has seen the last version.
struct WatchClosed {};

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex lock;  // guards value
  T value;
  std::mutex mutex;  // guards the fields below; taken after `lock` when both are needed
  // Written under `mutex`; also read without it, so that asking whether anything changed costs
  // no lock (a run loop asks it for every member of a fan-out).
  std::atomic<std::uint64_t> version{0};
  std::size_t senders = 1;
  WakerList readers;
};

}  // namespace detail

// A read guard: the value stays as it is while the guard lives.
template <typename T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <typename U>
  friend class WatchReceiver;
  template <typename U>
  friend class WatchSender;
  WatchRef(std::shared_lock<std::shared_mutex> lock, const T* value)
      : lock_(std::move(lock)), value_(value) {}

  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(const WatchSender& other) {
    if (this != &other) *this = WatchSender(other);
    return *this;
  }
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and wakes every reader, changed or not.
  void send(T value) const {
    std::unique_lock write(state_->lock);
    std::swap(state_->value, value);
    write.unlock();
    publish();
    // The old value dies here, outside every lock.
  }

  // Lets `modify` change the value in place; readers are woken only when it returns true.
  template <typename Fn>
  bool send_if_modified(Fn&& modify) const {
    std::unique_lock write(state_->lock);
    const bool modified = std::forward<Fn>(modify)(state_->value);
    write.unlock();
    if (modified) publish();
    return modified;
  }

  WatchRef<T> borrow() const {
    std::shared_lock read(state_->lock);
    return WatchRef<T>(std::move(read), &state_->value);
  }

  // A new receiver that has seen the current version.
  WatchReceiver<T> subscribe() const;

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void publish() const {
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->version.fetch_add(1, std::memory_order_release);
      wakers = state_->readers.take();
    }
    detail::notify_all(wakers);
  }

  void release() {
    if (!state_) return;
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wakers = state_->readers.take();
    }
    detail::notify_all(wakers);
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchRef<T> borrow() const {
    std::shared_lock read(state_->lock);
    return WatchRef<T>(std::move(read), &state_->value);
  }

  // Like borrow(), and marks the current version seen.
  WatchRef<T> borrow_and_update() {
    std::shared_lock read(state_->lock);
    {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }
    return WatchRef<T>(std::move(read), &state_->value);
  }

  // True when a version newer than the last seen one exists.
  bool has_changed() const { return state_->version.load(std::memory_order_acquire) != seen_; }

  // Completes with the next unseen version (marking it seen), or WatchClosed once every sender
  // is gone and nothing unseen is left.
  boost::asio::awaitable<tl::expected<void, WatchClosed>> changed() {
    Waker waker;
    for (;;) {
      if (auto polled = poll_changed(waker)) co_return *polled;
      co_await waker.wait();
    }
  }

  std::optional<tl::expected<void, WatchClosed>> poll_changed(const Waker& waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return std::optional<tl::expected<void, WatchClosed>>(std::in_place);
    }
    if (state_->senders == 0) {
      return std::optional<tl::expected<void, WatchClosed>>(std::in_place, tl::unexpect,
                                                            WatchClosed{});
    }
    state_->readers.add(waker);
    return std::nullopt;
  }

  struct ChangedSource {
    WatchReceiver* receiver;
    std::optional<tl::expected<void, WatchClosed>> poll(const Waker& waker) const {
      return receiver->poll_changed(waker);
    }
  };
  ChangedSource on_changed() { return ChangedSource{this}; }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  friend class WatchSender<T>;

  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace platform::runtime
