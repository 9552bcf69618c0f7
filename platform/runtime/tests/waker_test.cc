#include "platform/runtime/waker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

namespace platform::runtime {
namespace {

namespace asio = boost::asio;

// Waiters on two contexts that run only when the test polls them, so every handler a wake-up
// posts can be counted.
struct Waiters {
  asio::io_context a;
  asio::io_context b;
  std::vector<Waker> wakers;
  std::vector<int> resumed_a;
  std::vector<int> resumed_b;

  explicit Waiters(int count) : wakers(static_cast<std::size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      auto& context = i % 2 == 0 ? a : b;
      auto& resumed = i % 2 == 0 ? resumed_a : resumed_b;
      asio::co_spawn(
          context,
          [](Waker waker, std::vector<int>& out, int index) -> asio::awaitable<void> {
            co_await waker.wait();
            out.push_back(index);
          }(wakers[static_cast<std::size_t>(i)], resumed, i),
          asio::detached);
    }
    a.poll();
    b.poll();
  }
};

TEST(WakeBatch, HoldsWakeUpsUntilTheOutermostBatchEndsThenPostsOncePerExecutor) {
  Waiters w(8);
  {
    const WakeBatch outer;
    {
      const WakeBatch inner;
      for (int i = 0; i < 4; ++i) w.wakers[static_cast<std::size_t>(i)].notify();
    }
    EXPECT_EQ(w.a.poll(), 0u) << "an inner batch leaves the wake-ups to the outer one";
    for (int i = 7; i >= 4; --i) w.wakers[static_cast<std::size_t>(i)].notify();
    EXPECT_EQ(w.b.poll(), 0u);
  }
  // One handler per context resumes every waiter of it, in the order they were woken.
  EXPECT_EQ(w.a.poll_one(), 1u);
  EXPECT_EQ(w.resumed_a, (std::vector<int>{0, 2, 6, 4}));
  EXPECT_EQ(w.b.poll_one(), 1u);
  EXPECT_EQ(w.resumed_b, (std::vector<int>{1, 3, 7, 5}));
}

TEST(WakeBatch, WithoutABatchEveryWakeUpIsItsOwnPost) {
  Waiters w(4);
  for (auto& waker : w.wakers) waker.notify();
  EXPECT_EQ(w.a.poll_one(), 1u);
  EXPECT_EQ(w.resumed_a, (std::vector<int>{0}));
  w.a.poll();
  w.b.poll();
  EXPECT_EQ(w.resumed_a, (std::vector<int>{0, 2}));
  EXPECT_EQ(w.resumed_b, (std::vector<int>{1, 3}));
}

TEST(WakeBatch, APermitLeftInsideABatchIsTakenByTheNextWait) {
  asio::io_context context;
  Waker waker;
  {
    const WakeBatch batch;
    waker.notify();  // nobody waits yet: a permit, nothing to hold back
  }
  bool resumed = false;
  asio::co_spawn(
      context,
      [](Waker waker, bool& resumed) -> asio::awaitable<void> {
        co_await waker.wait();
        resumed = true;
      }(waker, resumed),
      asio::detached);
  context.poll();
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace platform::runtime
