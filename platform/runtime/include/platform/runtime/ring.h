// Ring: a first-in first-out buffer that grows by doubling and is given back once it has drained
// past two items, so one that carries an item or two at a time allocates nothing per item, and
// one that is idle after a burst holds next to nothing (a std::deque allocates a node every item
// or two for large items, and on construction). Elements move when it grows, so only what they
// own (a chunk's bytes) may be pointed into. Not thread-safe: its owner guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace platform::runtime {

template <typename T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[count_ - 1]; }
  T& operator[](std::size_t i) { return *slots_[(head_ + i) & (slots_.size() - 1)]; }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (count_ == slots_.size()) grow();
    auto& slot = slots_[(head_ + count_) & (slots_.size() - 1)];
    slot.emplace(std::forward<Args>(args)...);
    ++count_;
    return *slot;
  }
  void push_back(T item) { emplace_back(std::move(item)); }
  void pop_front() {
    slots_[head_].reset();  // what the item owns goes now
    head_ = (head_ + 1) & (slots_.size() - 1);
    if (--count_ == 0 && slots_.size() > kKeptSlots) clear();
  }
  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }
  void clear() {
    std::vector<std::optional<T>>().swap(slots_);
    head_ = 0;
    count_ = 0;
  }

 private:
  static constexpr std::size_t kKeptSlots = 2;
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(kKeptSlots, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;  // a power of two in size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace platform::runtime
