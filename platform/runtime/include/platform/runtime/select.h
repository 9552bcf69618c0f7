// Biased select: wait for the first ready of several sources, looking at them in the order
// given, on every wake-up. Unlike Asio's operator|| (first completion wins), an earlier source
// that is ready always beats a later one, so "shutdown before new work" holds even when both
// are ready at once.
//
// A source is any object with `std::optional<V> poll(const Waker&)`: a value when ready,
// otherwise std::nullopt after remembering the waker. The primitives of this layer give them:
// token.on_cancelled(), receiver.on_recv(), watch.on_changed(), reply.on_value(),
// tasks.on_join(), read.on_result(), plus deadline() and only_if() below. Nothing is consumed
// from a source that does not win. The result is a std::variant whose index is the winning
// source's position:
//
//   for (;;) {
//     auto next = co_await biased_select(token.on_cancelled(), inbox.on_recv(),
//                                        only_if(!tasks.empty(), tasks.on_join()));
//     if (next.index() == 0) break;                       // shutdown first
//     if (next.index() == 1) { auto request = std::get<1>(std::move(next)); ... }
//     ...
//   }
//
// A read that must stay pending across rounds (a frame half read when another source wins)
// runs in a BackgroundRead: a sibling coroutine feeding a one-slot mailbox.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/runtime/waker.h"

namespace platform::runtime {

template <typename S>
concept Pollable = requires(S& source, const Waker& waker) {
  {source.poll(waker)};
};

template <Pollable S>
using PollValue = typename std::invoke_result_t<decltype(&S::poll), S&, const Waker&>::value_type;

namespace detail {

template <std::size_t I, typename Result, typename Tuple>
std::optional<Result> poll_in_order(Tuple& sources, const Waker& waker) {
  if constexpr (I == std::tuple_size_v<Tuple>) {
    return std::nullopt;
  } else {
    if (auto value = std::get<I>(sources).poll(waker)) {
      return Result(std::in_place_index<I>, std::move(*value));
    }
    return poll_in_order<I + 1, Result>(sources, waker);
  }
}

}  // namespace detail

// Waits until one source is ready; the first ready one in argument order wins.
template <Pollable... S>
boost::asio::awaitable<std::variant<PollValue<S>...>> biased_select(S... sources) {
  using Result = std::variant<PollValue<S>...>;
  std::tuple<S...> all(std::move(sources)...);
  Waker waker;
  for (;;) {
    if (auto ready = detail::poll_in_order<0, Result>(all, waker)) co_return std::move(*ready);
    co_await waker.wait();
  }
}

// A source that is never ready while `enabled` is false.
template <Pollable S>
struct OnlyIf {
  bool enabled;
  S source;
  std::optional<PollValue<S>> poll(const Waker& waker) {
    if (!enabled) return std::nullopt;
    return source.poll(waker);
  }
};

template <Pollable S>
OnlyIf<S> only_if(bool enabled, S source) {
  return OnlyIf<S>{enabled, std::move(source)};
}

// A source that is ready once the steady clock reaches `when`; reusable across rounds.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point when)
      : state_(std::make_shared<State>(std::move(executor), when)) {}

  std::optional<std::monostate> poll(const Waker& waker) {
    if (std::chrono::steady_clock::now() >= state_->when) return std::monostate{};
    if (!state_->armed) {
      state_->armed = true;
      state_->timer.expires_at(state_->when);
      state_->timer.async_wait([state = state_](boost::system::error_code) {
        std::lock_guard lock(state->mutex);
        state->fired = true;
        state->wakers.notify_all();
      });
    }
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return std::monostate{};
    state_->wakers.add(waker);
    return std::nullopt;
  }

  ~Deadline() {
    if (state_ && state_->armed) state_->timer.cancel();
  }
  Deadline(Deadline&&) noexcept = default;
  Deadline& operator=(Deadline&&) noexcept = default;

 private:
  struct State {
    State(boost::asio::any_io_executor executor, std::chrono::steady_clock::time_point w)
        : timer(std::move(executor)), when(w) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point when;
    bool armed = false;
    std::mutex mutex;
    bool fired = false;
    detail::WakerList wakers;
  };
  std::shared_ptr<State> state_;
};

// A reference to a source owned elsewhere, so one source object can serve many rounds.
template <Pollable S>
struct SourceRef {
  S* source;
  std::optional<PollValue<S>> poll(const Waker& waker) { return source->poll(waker); }
};

template <Pollable S>
SourceRef<S> by_ref(S& source) {
  return SourceRef<S>{&source};
}

// BackgroundRead: one read that stays under way across select rounds.
// `start()` launches `read()` in a sibling coroutine on the caller's executor unless a read is
// under way or its result is still waiting; `on_result()` is the select source for the result
// (an exception out of the read is rethrown by take). `stop()` cancels a read under way and
// waits until it has ended. Because an aborted owner cannot wait, the read function must own
// (or share) everything it touches; destroying the BackgroundRead cancels without waiting.
// Used by one coroutine at a time, which must run on a strand (TaskSet tasks and block_on do):
// the read shares that strand, so cancelling it never races its steps.
template <typename T>
class BackgroundRead {
 public:
  explicit BackgroundRead(std::function<boost::asio::awaitable<T>()> read)
      : read_(std::move(read)), state_(std::make_shared<State>()) {}
  BackgroundRead(const BackgroundRead&) = delete;
  BackgroundRead& operator=(const BackgroundRead&) = delete;
  ~BackgroundRead() { cancel(); }

  // True while a read is under way.
  bool running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

  // Starts a read if none is under way and no result waits to be taken.
  boost::asio::awaitable<void> start() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running || state_->result) co_return;
      state_->running = true;
      state_->stopping = false;
      state_->frame_alive = true;
      state_->signal = std::make_shared<boost::asio::cancellation_signal>();
    }
    auto executor = co_await boost::asio::this_coro::executor;
    auto state = state_;
    auto read = guarded(state_, read_);
    boost::asio::co_spawn(
        executor, std::move(read),
        boost::asio::bind_cancellation_slot(state->signal->slot(),
                                            [state](std::exception_ptr error, auto... value) {
                                              detail::Wakers wakers;
                                              {
                                                std::lock_guard lock(state->mutex);
                                                state->running = false;
                                                if (!state->stopping) {
                                                  if (error) {
                                                    state->result.emplace(error);
                                                  } else {
                                                    state->result.emplace(std::move(value)...);
                                                  }
                                                }
                                                wakers = state->wakers.take();
                                              }
                                              detail::notify_all(wakers);
                                            }));
  }

  std::optional<T> poll(const Waker& waker) {
    std::lock_guard lock(state_->mutex);
    if (state_->result) {
      auto result = std::move(*state_->result);
      state_->result.reset();
      if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
      return std::move(std::get<0>(result));
    }
    state_->wakers.add(waker);
    return std::nullopt;
  }

  struct ResultSource {
    BackgroundRead* read;
    std::optional<T> poll(const Waker& waker) const { return read->poll(waker); }
  };
  ResultSource on_result() { return ResultSource{this}; }

  // Cancels a read under way, waits until it has ended, and drops any waiting result.
  boost::asio::awaitable<void> stop() {
    cancel();
    Waker waker;
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        state_->result.reset();
        if (!state_->running) co_return;
        state_->wakers.add(waker);
      }
      co_await waker.wait();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool running = false;
    bool stopping = false;
    std::optional<std::variant<T, std::exception_ptr>> result;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    bool frame_alive = false;  // the read's coroutine exists; cancelling it is safe
    detail::WakerList wakers;
  };

  // Wraps the read so its frame reports its own end, also when it is destroyed unfinished
  // (as at runtime shutdown): a cancellation must never reach a frame that is gone.
  static boost::asio::awaitable<T> guarded(std::shared_ptr<State> state,
                                           std::function<boost::asio::awaitable<T>()> read) {
    struct Alive {
      std::shared_ptr<State> state;
      ~Alive() {
        std::lock_guard lock(state->mutex);
        state->frame_alive = false;
      }
    };
    Alive alive{state};
    auto op = read();
    co_return co_await std::move(op);
  }

  // The read runs on the owner's executor and is only cancelled from the owner, so the signal
  // is emitted from the same line of execution as the read's own steps.
  void cancel() {
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->running) return;
      state_->stopping = true;
      if (!state_->frame_alive) return;
      signal = state_->signal;
    }
    signal->emit(boost::asio::cancellation_type::terminal);
  }

  std::function<boost::asio::awaitable<T>()> read_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
