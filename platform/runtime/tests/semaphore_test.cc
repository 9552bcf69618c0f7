/*
 * Checks the permit accounting of Semaphore: what is taken, what comes back when a Permit is
 * released or destroyed, and who is served first. The early tests use try_acquire on one thread,
 * while the later ones run tasks in a TaskSet on the runtime and wait in acquire or acquire_all.
 * Those tests join their tasks before reading the final count, because a permit held in a
 * coroutine returns only when that coroutine lets go of it.
 */
#include "platform/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(Semaphore, TryAcquireFailsWhenExhaustedAndPermitsReturnOnDestruction) {
  Semaphore limit(2);
  auto first = limit.try_acquire();
  auto second = limit.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limit.try_acquire());
  EXPECT_FALSE(limit.try_acquire(3)) << "more than the total never fits";
  first.reset();
  EXPECT_EQ(limit.available(), 1u);
  Semaphore shared = limit;  // copies share the count
  EXPECT_TRUE(shared.try_acquire());
}

TEST(Semaphore, APermitGrowsByAbsorbingAndReturnsEverythingAtOnce) {
  Semaphore budget(10);
  Permit held;
  held.absorb(*budget.try_acquire(3));  // an empty permit takes the first over
  held.absorb(*budget.try_acquire(4));
  held.absorb(Permit{});
  EXPECT_EQ(held.count(), 7u);
  EXPECT_EQ(budget.available(), 3u);
  Semaphore other(5);
  auto foreign = other.try_acquire(2);
  // std::move is only a cast, so absorb has to refuse a permit of another semaphore before taking
  // anything from it; the count of 2 below shows that.
  EXPECT_THROW(held.absorb(std::move(*foreign)), std::invalid_argument);
  EXPECT_EQ(foreign->count(), 2u) << "a refused permit stays with its owner";
  held.release();
  EXPECT_EQ(budget.available(), 10u);
}

TEST(Semaphore, NeverHandsOutMorePermitsThanItHas) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    Semaphore limit(3);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    TaskSet<> tasks(rt.executor());
    for (int i = 0; i < 64; ++i) {
      // State goes in as parameters, not captures: parameters are copied into the coroutine frame,
      // while the lambda object dies at the end of this statement.
      tasks.spawn([](Semaphore limit, std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<std::atomic<int>> peak) -> asio::awaitable<void> {
        for (int round = 0; round < 10; ++round) {
          Permit permit = co_await limit.acquire();
          int now = ++*inside;
          int seen = peak->load();
          // A failed exchange reloads seen. With now 3 and seen 1, if another task stores 2 first,
          // the loop retries against 2; if it stores 3, the loop ends.
          while (now > seen && !peak->compare_exchange_weak(seen, now)) {
          }
          co_await sleep_for(std::chrono::microseconds(50));
          // Count down before the permit is destroyed at the end of the round, or the next holder
          // could be counted beside this one and push the peak to 4.
          --*inside;
        }
      }(limit, inside, peak));
    }
    while (auto outcome = co_await tasks.join_next()) EXPECT_TRUE(outcome->ok());
    EXPECT_LE(peak->load(), 3);
    EXPECT_EQ(limit.available(), 3u);
  });
}

TEST(Semaphore, AcquireAllWaitsForEveryPermitAndIsNotOvertaken) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    Semaphore limit(4);
    auto held = limit.try_acquire(2);
    CO_ASSERT_TRUE(held.has_value());
    TaskSet<std::size_t> drain(rt.executor());
    drain.spawn([](Semaphore limit) -> asio::awaitable<std::size_t> {
      Permit all = co_await limit.acquire_all();
      co_return all.count();
    }(limit));
    co_await sleep_for(10ms);
    EXPECT_EQ(drain.size(), 1u);
    // Two permits are free, yet this fails because the drain is already waiting for all four.
    EXPECT_FALSE(limit.try_acquire()) << "the queued drain goes first";
    held.reset();
    auto outcome = co_await drain.join_next();
    CO_ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(outcome->value(), 4u);
    EXPECT_EQ(limit.available(), 4u);
  });
}

TEST(Semaphore, ACancelledWaiterAtTheFrontLetsTheNextOneIn) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    Semaphore limit(2);
    auto held = limit.try_acquire();
    TaskSet<> waiters(rt.executor());
    waiters.spawn([](Semaphore limit) -> asio::awaitable<void> {
      auto all = co_await with_timeout(limit.acquire_all(), 20ms);  // gives up
      (void)all;
    }(limit));
    co_await sleep_for(5ms);
    // One permit is free, but the waiter for two is ahead in line, so this one gets in only after
    // that wait times out.
    waiters.spawn([](Semaphore limit) -> asio::awaitable<void> {
      Permit one = co_await limit.acquire();
    }(limit));
    auto joined = co_await with_timeout(
        [](TaskSet<>& w) -> asio::awaitable<int> {
          int n = 0;
          while (auto outcome = co_await w.join_next()) ++n;
          co_return n;
        }(waiters),
        30s);
    CO_ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, 2);
    EXPECT_EQ(limit.available(), 1u);
  });
}

}  // namespace
}  // namespace platform::runtime
