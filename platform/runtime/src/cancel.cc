/*
 * Cancellation is a one-way flag in shared state, next to the wakers to notify and weak links to
 * child states. Cancelling takes both lists under the lock, then notifies and descends without it.
 * Waiters poll the flag, register, and sleep until notified.
 */
#include "platform/runtime/cancel.h"

namespace platform::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { cancel_state(state_); }

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::cancel_state(const std::shared_ptr<State>& state) {
  detail::Wakers wakers;
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    state->cancelled.store(true, std::memory_order_release);
    wakers = state->wakers.take();
    children.swap(state->children);
  }
  detail::notify_all(wakers);
  // Children are cancelled without the parent's lock held, so a deep tree cannot deadlock.
  for (const auto& weak : children) {
    if (auto child = weak.lock()) cancel_state(child);
  }
}

CancellationToken CancellationToken::child() const {
  CancellationToken token;
  {
    // Checked under the lock that cancel_state holds to set the flag: the child is either listed
    // before the list is taken, or cancelled below.
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(token.state_);
      return token;
    }
  }
  token.cancel();
  return token;
}

bool CancellationToken::poll_cancelled(const Waker& waker) const {
  if (is_cancelled()) return true;
  std::lock_guard lock(state_->mutex);
  // A cancel after the unlocked check has already taken the wakers; one added now would never be
  // notified.
  if (state_->cancelled.load(std::memory_order_relaxed)) return true;
  state_->wakers.add(waker);
  return false;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  Waker waker;
  while (!poll_cancelled(waker)) co_await waker.wait();
}

}  // namespace platform::runtime
