// CancellationToken: a shared flag that, once cancelled, stays cancelled.
// Copies share one flag; dropping a copy cancels nothing. A child token is cancelled with its
// parent (and with its parent's parent), but cancelling a child leaves the parent alone.
// Every call is safe from any thread; `cancelled()` honours Asio cancellation.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/runtime/waker.h"

namespace platform::runtime {

class CancellationToken {
 public:
  CancellationToken();

  // Cancels this token and every child; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled whenever this one is; cancelled at once if this one already is.
  CancellationToken child() const;

  // Completes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  // True when cancelled; otherwise remembers the waker for the cancellation.
  bool poll_cancelled(const Waker& waker) const;

  // Select source: ready (with no value) once the token is cancelled.
  struct CancelledSource;
  CancelledSource on_cancelled() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    detail::WakerList wakers;
    std::vector<std::weak_ptr<State>> children;
  };
  static void cancel_state(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

struct CancellationToken::CancelledSource {
  CancellationToken token;
  std::optional<std::monostate> poll(const Waker& waker) const {
    if (token.poll_cancelled(waker)) return std::monostate{};
    return std::nullopt;
  }
};

inline CancellationToken::CancelledSource CancellationToken::on_cancelled() const {
  return CancelledSource{*this};
}

}  // namespace platform::runtime
