// The shard's deadline heap: items come out earliest first whatever order they were set in, a
// deadline moved in place or an item erased from the middle leaves the rest in order, equal
// deadlines are both kept, and every item's slot says whether it is listed.
#include "deadline_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace platform::endpoint::detail {
namespace {

struct Item {
  explicit Item(int i = 0) : id(i) {}
  int id;
  DeadlineSlot slot;
};

using Heap = DeadlineHeap<Item, &Item::slot>;

// Takes everything out, earliest first, checking the slots on the way.
std::vector<std::pair<std::uint64_t, int>> drain(Heap& heap) {
  std::vector<std::pair<std::uint64_t, int>> out;
  while (!heap.empty()) {
    Item& top = heap.top();
    EXPECT_EQ(heap.earliest(), heap.deadline_of(top));
    out.emplace_back(heap.deadline_of(top), top.id);
    heap.erase(top);
    EXPECT_FALSE(heap.contains(top));
    EXPECT_EQ(heap.deadline_of(top), DeadlineSlot::kNever);
  }
  return out;
}

std::vector<std::uint64_t> deadlines(const std::vector<std::pair<std::uint64_t, int>>& v) {
  std::vector<std::uint64_t> out;
  for (const auto& [d, id] : v) out.push_back(d);
  return out;
}

TEST(DeadlineHeap, EmptyHeapHasNoDeadlineAndErasingAnUnlistedItemIsHarmless) {
  Heap heap;
  Item a(1);
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(heap.earliest(), DeadlineSlot::kNever);
  heap.erase(a);
  heap.set(a, DeadlineSlot::kNever);  // "no deadline" lists nothing
  EXPECT_TRUE(heap.empty());
  EXPECT_FALSE(heap.contains(a));
}

// Items numbered 0, 1, ..., listed at `at` in that order.
std::vector<Item> listed(Heap& heap, std::initializer_list<std::uint64_t> at) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < at.size(); ++i) items.emplace_back(static_cast<int>(i));
  std::size_t i = 0;
  for (const auto d : at) heap.set(items[i++], d);
  return items;
}

using Drained = std::vector<std::pair<std::uint64_t, int>>;

TEST(DeadlineHeap, ItemsComeOutEarliestFirstWhateverTheOrderTheyWereSetIn) {
  Heap heap;
  auto items = listed(heap, {50, 10, 70, 30, 20, 80, 60, 40});
  EXPECT_EQ(heap.size(), 8u);
  EXPECT_EQ(heap.earliest(), 10u);
  EXPECT_EQ(deadlines(drain(heap)), (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(DeadlineHeap, MovingADeadlineInPlaceKeepsOneEntryAndTheOrder) {
  Heap heap;
  auto items = listed(heap, {10, 20, 30});
  heap.set(items[0], 40);  // later: from the top to the bottom
  heap.set(items[2], 5);   // earlier: from the bottom to the top
  heap.set(items[1], 20);  // unchanged
  EXPECT_EQ(heap.size(), 3u);
  EXPECT_EQ(drain(heap), (Drained{{5, 2}, {20, 1}, {40, 0}}));
}

TEST(DeadlineHeap, ErasingFromTheMiddleOrSettingNeverLeavesTheRestInOrder) {
  Heap heap;
  // Listed in this order the heap is laid out as given: 11 sits under 10, and the last item
  // (4) takes its place when 11 goes.
  auto items = listed(heap, {1, 10, 2, 11, 12, 3, 4});
  heap.erase(items[3]);                      // an inner node
  heap.set(items[5], DeadlineSlot::kNever);  // the same as erasing
  heap.erase(items[0]);                      // the top
  EXPECT_FALSE(heap.contains(items[3]));
  EXPECT_EQ(items[3].slot.index, DeadlineSlot::kUnlisted);
  EXPECT_EQ(heap.earliest(), 2u);
  EXPECT_EQ(drain(heap), (Drained{{2, 2}, {4, 6}, {10, 1}, {12, 4}}));
}

TEST(DeadlineHeap, EqualDeadlinesAreAllKept) {
  Heap heap;
  auto items = listed(heap, {7, 7, 3});
  heap.set(items[0], 7);  // the same item at the same deadline again: still one entry
  EXPECT_EQ(heap.size(), 3u);
  auto out = drain(heap);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (std::pair<std::uint64_t, int>{3, 2}));
  std::vector<int> rest{out[1].second, out[2].second};
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<int>{0, 1}));
}

// Sets, moves and erases at random against an ordered set; after every step the earliest is
// the set's first, and at the end both drain alike. A small heap brings an item left out of
// place by a faulty erase or move to the top soon; a large one has deep paths.
TEST(DeadlineHeap, AgreesWithAnOrderedSetOverRandomOperations) {
  for (const std::size_t count : {std::size_t{5}, std::size_t{9}, std::size_t{64}}) {
    SCOPED_TRACE(count);
    std::mt19937 rng(static_cast<std::uint32_t>(count));
    std::vector<Item> items;
    for (std::size_t i = 0; i < count; ++i) items.emplace_back(static_cast<int>(i));
    Heap heap;
    std::set<std::pair<std::uint64_t, int>> model;
    for (int step = 0; step < 20000; ++step) {
      Item& it = items[rng() % items.size()];
      if (it.slot.index != DeadlineSlot::kUnlisted) model.erase({heap.deadline_of(it), it.id});
      if (rng() % 3 == 0) {
        heap.erase(it);
      } else {
        const std::uint64_t d = rng() % 100;  // small range: many equal deadlines
        heap.set(it, d);
        model.insert({d, it.id});
      }
      ASSERT_EQ(heap.size(), model.size());
      if (!model.empty()) {
        ASSERT_EQ(heap.earliest(), model.begin()->first) << "step " << step;
      }
    }
    auto out = drain(heap);
    const std::vector<std::pair<std::uint64_t, int>> expected(model.begin(), model.end());
    EXPECT_EQ(deadlines(out), deadlines(expected));
    EXPECT_EQ((std::set<std::pair<std::uint64_t, int>>(out.begin(), out.end())), model);
  }
}

}  // namespace
}  // namespace platform::endpoint::detail
