// The earliest of many deadlines, so that one timer serves every connection of a shard. A
// binary min-heap whose items carry their place in it: moving or removing an item's deadline
// costs O(log n) and no lookup. The deadlines live in the heap's array beside the pointers, so
// comparisons read that array and only items that move are touched: once thousands of
// connections outgrow the cache, reading a neighbour's deadline from its connection is a miss
// per comparison, and deadlines move on every packet. Items must stay alive while listed. Not
// thread-safe: it belongs to its shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::endpoint::detail {

struct DeadlineSlot {
  static constexpr std::uint64_t kNever = UINT64_MAX;
  static constexpr std::size_t kUnlisted = SIZE_MAX;
  std::size_t index = kUnlisted;  // place in the heap
};

template <typename T, DeadlineSlot T::*Slot>
class DeadlineHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The item due first; only when not empty.
  T& top() const { return *items_.front().item; }
  std::uint64_t earliest() const {
    return items_.empty() ? DeadlineSlot::kNever : items_.front().deadline;
  }
  bool contains(const T& item) const { return slot(item).index != DeadlineSlot::kUnlisted; }
  // kNever when not listed.
  std::uint64_t deadline_of(const T& item) const {
    return contains(item) ? items_[slot(item).index].deadline : DeadlineSlot::kNever;
  }

  // Lists `item` at `deadline`, or moves it there if listed; kNever removes it.
  void set(T& item, std::uint64_t deadline) {
    if (deadline == DeadlineSlot::kNever) {
      erase(item);
      return;
    }
    DeadlineSlot& s = slot(item);
    if (s.index == DeadlineSlot::kUnlisted) {
      s.index = items_.size();
      items_.push_back(Entry{deadline, &item});
      up(s.index);
      return;
    }
    std::uint64_t& listed = items_[s.index].deadline;
    if (deadline == listed) return;
    const bool earlier = deadline < listed;
    listed = deadline;
    if (earlier) {
      up(s.index);
    } else {
      down(s.index);
    }
  }

  void erase(T& item) {
    DeadlineSlot& s = slot(item);
    if (s.index == DeadlineSlot::kUnlisted) return;
    const std::size_t i = std::exchange(s.index, DeadlineSlot::kUnlisted);
    const Entry last = items_.back();
    items_.pop_back();
    if (i == items_.size()) return;
    // The last item fills the hole and moves whichever way its deadline says.
    items_[i] = last;
    slot(*last.item).index = i;
    down(i);
    up(slot(*last.item).index);
  }

 private:
  struct Entry {
    std::uint64_t deadline;
    T* item;
  };

  static DeadlineSlot& slot(T& item) { return item.*Slot; }
  static const DeadlineSlot& slot(const T& item) { return item.*Slot; }
  std::uint64_t at(std::size_t i) const { return items_[i].deadline; }

  void swap_items(std::size_t a, std::size_t b) {
    std::swap(items_[a], items_[b]);
    slot(*items_[a].item).index = a;
    slot(*items_[b].item).index = b;
  }
  void up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (at(parent) <= at(i)) return;
      swap_items(parent, i);
      i = parent;
    }
  }
  void down(std::size_t i) {
    for (;;) {
      const std::size_t l = 2 * i + 1, r = l + 1;
      std::size_t least = i;
      if (l < items_.size() && at(l) < at(least)) least = l;
      if (r < items_.size() && at(r) < at(least)) least = r;
      if (least == i) return;
      swap_items(least, i);
      i = least;
    }
  }

  std::vector<Entry> items_;
};

}  // namespace platform::endpoint::detail
