// The allocator ngtcp2 runs on: whichever way a block is served, it holds what was written to
// it, blocks never overlap, a freed slot can be taken again, and connections freed on other
// threads than the ones that made them leave the pool consistent.
#include "chunk_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace platform::endpoint::detail {
namespace {

const ngtcp2_mem& mem() { return *ngtcp2_allocator(); }

struct Block {
  std::uint8_t* p;
  std::size_t size;
  std::uint8_t mark;
};

void fill(const Block& b) { std::memset(b.p, b.mark, b.size); }

bool intact(const Block& b) {
  for (std::size_t i = 0; i < b.size; ++i) {
    if (b.p[i] != b.mark) return false;
  }
  return true;
}

Block take(std::size_t size, std::uint8_t mark) {
  Block b{static_cast<std::uint8_t*>(mem().malloc(size, mem().user_data)), size, mark};
  fill(b);
  return b;
}

void give(const Block& b) { mem().free(b.p, mem().user_data); }

// Sizes at the edges of what the slots serve, and on either side of them.
constexpr std::size_t kSizes[] = {1,     4096,  4097,  4248,  8192,  8193,
                                  11285, 12200, 65535, 65536, 65537, 200000};

TEST(ChunkPool, blocks_keep_their_bytes_and_do_not_overlap) {
  std::vector<Block> blocks;
  std::uint8_t mark = 1;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : kSizes) blocks.push_back(take(size, mark++));
  }
  for (const auto& b : blocks) {
    EXPECT_TRUE(intact(b)) << b.size;
    EXPECT_EQ(in_chunk_pool(b.p), chunk_pool_serves(b.size)) << b.size;
  }
  for (const auto& b : blocks) give(b);
}

TEST(ChunkPool, a_freed_slot_is_taken_again_and_holds_new_bytes) {
  if (!chunk_pool_serves(8192)) GTEST_SKIP() << "no slots in this build";
  Block first = take(8192, 0xaa);
  Block neighbour = take(8192, 0xbb);
  give(first);
  Block again = take(8000, 0xcc);
  EXPECT_EQ(again.p, first.p);  // the most recently freed slot comes back first
  EXPECT_TRUE(intact(again));
  EXPECT_TRUE(intact(neighbour));
  give(again);
  give(neighbour);
}

TEST(ChunkPool, realloc_keeps_the_bytes_across_sizes) {
  struct Case {
    std::size_t from;
    std::size_t to;
  };
  const Case cases[] = {
      {100, 5000},    // malloc to a slot
      {5000, 8000},   // within its slot
      {5000, 20000},  // to a larger slot
      {20000, 5000},  // smaller: stays
      {9000, 90000},  // slot to malloc
      {90000, 9000},  // malloc stays malloc
  };
  for (const auto& c : cases) {
    Block b = take(c.from, 0x3c);
    auto* grown = static_cast<std::uint8_t*>(mem().realloc(b.p, c.to, mem().user_data));
    ASSERT_NE(grown, nullptr);
    const Block kept{grown, std::min(c.from, c.to), 0x3c};
    EXPECT_TRUE(intact(kept)) << c.from << " -> " << c.to;
    std::memset(grown, 0x3d, c.to);  // the whole new size is writable
    mem().free(grown, mem().user_data);
  }
  void* fresh = mem().realloc(nullptr, 6000, mem().user_data);
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 1, 6000);
  mem().free(fresh, mem().user_data);
}

TEST(ChunkPool, threads_taking_and_freeing_each_others_blocks_stay_consistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  // Each thread frees what its neighbour took, as a connection freed off its shard would.
  std::vector<std::vector<Block>> handed(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handed, &broken] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<Block> mine;
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = 4097 + rng() % (3 * 4096);
        mine.push_back(take(size, static_cast<std::uint8_t>(t * 16 + i % 16)));
        if (mine.size() > 32) {
          const std::size_t at = rng() % mine.size();
          if (!intact(mine[at])) ++broken;
          give(mine[at]);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      handed[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handed, &broken] {
      for (const auto& b : handed[(t + 1) % kThreads]) {
        if (!intact(b)) ++broken;
        give(b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace platform::endpoint::detail
