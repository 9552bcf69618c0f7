// Semaphore: a counting semaphore handing out owned permits.
// Copies share one count. Waiters are served strictly in arrival order, so a large request
// (acquire_all) is not starved by a stream of small ones, and try_acquire does not jump the
// line. A Permit returns its permits when destroyed, from any thread. Every call is safe
// from any thread; acquire honours Asio cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/waker.h"

namespace platform::runtime {

class Semaphore;

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  std::size_t count() const { return count_; }
  // Returns the permits early.
  void release();
  // Takes over the permits of `other`, which must come from the same semaphore (or be empty),
  // so one holder can grow what it holds in steps.
  void absorb(Permit&& other);

 private:
  friend class Semaphore;
  struct Shared;
  Permit(std::shared_ptr<Shared> shared, std::size_t count)
      : shared_(std::move(shared)), count_(count) {}

  std::shared_ptr<Shared> shared_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits until `count` permits can be handed out at once. `count` may not exceed the total.
  boost::asio::awaitable<Permit> acquire(std::size_t count = 1) const;
  // Waits until every permit of the semaphore is free: no permit is out any more.
  boost::asio::awaitable<Permit> acquire_all() const { return acquire(total_); }

  // The permits at once, or nothing when they are not free (or others wait before us).
  std::optional<Permit> try_acquire(std::size_t count = 1) const;

  std::size_t available() const;
  std::size_t total() const { return total_; }

 private:
  std::shared_ptr<Permit::Shared> shared_;
  std::size_t total_;
};

}  // namespace platform::runtime
