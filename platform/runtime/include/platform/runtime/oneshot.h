// One-shot reply slot: one value from one sender to one receiver.
// `make_oneshot<T>()` gives a move-only OneshotSender and OneshotReceiver. The receiver gets
// the value, or OneshotDropped once the sender is destroyed without sending. Sending fails and
// hands the value back when the receiver is gone. Both ends may live on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <tl/expected.hpp>
#include <utility>

#include "platform/runtime/waker.h"

namespace platform::runtime {

struct OneshotDropped {};

namespace detail {
template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakerList receiver;
};
}  // namespace detail

template <typename T>
class OneshotReceiver;

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; hands it back when the receiver is gone. Consumes the sender.
  tl::expected<void, T> send(T value) && {
    auto state = std::move(state_);
    detail::Wakers wakers;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (state->receiver_gone) return tl::unexpected(std::move(value));
      state->value.emplace(std::move(value));
      wakers = state->receiver.take();
    }
    detail::notify_all(wakers);
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    detail::Wakers wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      wakers = state_->receiver.take();
    }
    detail::notify_all(wakers);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or OneshotDropped when the sender went away unanswered. Call once.
  boost::asio::awaitable<tl::expected<T, OneshotDropped>> receive() {
    Waker waker;
    for (;;) {
      if (auto polled = poll(waker)) co_return std::move(*polled);
      co_await waker.wait();
    }
  }

  std::optional<tl::expected<T, OneshotDropped>> poll(const Waker& waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return std::optional<tl::expected<T, OneshotDropped>>(std::in_place, std::move(value));
    }
    if (state_->sender_gone) {
      return std::optional<tl::expected<T, OneshotDropped>>(std::in_place, tl::unexpect,
                                                            OneshotDropped{});
    }
    state_->receiver.add(waker);
    return std::nullopt;
  }

  struct ValueSource {
    OneshotReceiver* receiver;
    std::optional<tl::expected<T, OneshotDropped>> poll(const Waker& waker) const {
      return receiver->poll(waker);
    }
  };
  ValueSource on_value() { return ValueSource{this}; }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace platform::runtime
