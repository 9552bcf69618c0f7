/*
 * Hands out counted permits in arrival order. A request that cannot be met at once queues with its
 * own waker, and returned permits go to the front of the queue first. Permits leave the available
 * count when granted, not when the waiter resumes, so a woken coroutine already owns its share.
 */
#include "platform/runtime/semaphore.h"

#include <stdexcept>

namespace platform::runtime {

struct Permit::Shared {
  struct Waiter {
    std::size_t count;
    Waker waker;
    bool granted = false;
  };

  std::mutex mutex;
  std::size_t available;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Serves the line from its front while the front request fits. Called with the lock held.
  void grant_locked() {
    // Stops at the first request that does not fit: with 3 available and requests of 4 then 1
    // queued, neither is served, so small requests cannot starve a large one.
    while (!waiters.empty() && waiters.front()->count <= available) {
      auto waiter = waiters.front();
      waiters.pop_front();
      available -= waiter->count;
      waiter->granted = true;
      waiter->waker.notify();
    }
  }

  void give_back(std::size_t count) {
    std::lock_guard lock(mutex);
    available += count;
    grant_locked();
  }
};

Permit::Permit(Permit&& other) noexcept
    : shared_(std::move(other.shared_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  // A moved-from permit has count 0, so nothing is given back twice.
  if (shared_ && count_ > 0) shared_->give_back(count_);
  shared_.reset();
  count_ = 0;
}

void Permit::absorb(Permit&& other) {
  if (other.count_ == 0) return;
  if (count_ == 0) {
    *this = std::move(other);
    return;
  }
  if (shared_ != other.shared_) throw std::invalid_argument("permits of another semaphore");
  count_ += std::exchange(other.count_, 0);
  other.shared_.reset();
}

Semaphore::Semaphore(std::size_t permits)
    : shared_(std::make_shared<Permit::Shared>()), total_(permits) {
  shared_->available = permits;
}

boost::asio::awaitable<Permit> Semaphore::acquire(std::size_t count) const {
  // Such a request could never fit and would block everyone behind it.
  if (count > total_) throw std::invalid_argument("more permits requested than the semaphore has");
  auto waiter = std::make_shared<Permit::Shared::Waiter>(Permit::Shared::Waiter{count, Waker{}});
  {
    std::lock_guard lock(shared_->mutex);
    // Newcomers queue behind existing waiters even when enough permits are free.
    if (shared_->waiters.empty() && shared_->available >= count) {
      shared_->available -= count;
      co_return Permit(shared_, count);
    }
    shared_->waiters.push_back(waiter);
  }
  try {
    // One wait suffices: only grant_locked notifies this waker, after taking the permits.
    co_await waiter->waker.wait();
  } catch (...) {
    std::lock_guard lock(shared_->mutex);
    // A grant may arrive before the exception is handled here; its permits go back, otherwise the
    // waiter leaves the queue.
    if (waiter->granted) {
      shared_->available += count;
    } else {
      std::erase(shared_->waiters, waiter);
    }
    // Leaving may let the next waiters in, whether we held a grant or blocked the front.
    shared_->grant_locked();
    throw;
  }
  co_return Permit(shared_, count);
}

std::optional<Permit> Semaphore::try_acquire(std::size_t count) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->waiters.empty() || shared_->available < count) return std::nullopt;
  shared_->available -= count;
  return Permit(shared_, count);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->available;
}

}  // namespace platform::runtime
