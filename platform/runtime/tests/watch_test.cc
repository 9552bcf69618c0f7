/*
 * Checks a watch channel, which holds one latest value with a version that each receiver compares
 * with the one it last saw. Senders publish with send or send_if_modified; receivers wait in
 * changed or poll has_changed, then read through borrow or borrow_and_update. Moving a sender into
 * a short inner scope destroys it, and once the last one is gone changed reports closure, which is
 * how the reader loops end. Values may be skipped, so the tests rely on order and on the final
 * value, not on seeing each one.
 */
#include "platform/runtime/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(Watch, UnseenVersionIsReportedAfterEverySenderIsGoneThenClosed) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    auto copy = tx;
    tx.send(7);
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    // Both senders are gone by now, but version 7 is still unseen, so this call succeeds and only
    // the next one reports closure.
    auto first = co_await rx.changed();
    EXPECT_TRUE(first.has_value()) << "the last value is still news";
    EXPECT_EQ(*rx.borrow(), 7);
    auto second = co_await rx.changed();
    EXPECT_FALSE(second.has_value()) << "closed once nothing unseen is left";
  });
}

TEST(Watch, ClosedAtOnceWhenNothingIsUnseen) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(1);
    { auto gone = std::move(tx); }
    auto result = co_await rx.changed();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(*rx.borrow(), 1) << "the value outlives the senders";
  });
}

TEST(Watch, SendIfModifiedWithoutAChangeWakesNobody) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::set<int>>({});
    TaskSet<int> reader(rt.executor());
    reader.spawn([](WatchReceiver<std::set<int>> rx) -> asio::awaitable<int> {
      int wakeups = 0;
      while (auto changed = co_await rx.changed()) ++wakeups;
      co_return wakeups;
    }(rx));
    auto insert = [&tx](int key) {
      // insert(...).second is true only for a new key, and that result tells the sender whether to
      // publish a new version.
      return tx.send_if_modified([key](std::set<int>& keys) { return keys.insert(key).second; });
    };
    EXPECT_TRUE(insert(1));
    // Give the reader time to wake for key 1; otherwise the insert of key 2 could merge with it
    // into a single wake-up and the count would be 1.
    co_await sleep_for(10ms);
    // Subscribed after key 1, so this receiver starts with nothing unseen, and any version
    // published by the hundred duplicates would show up on it.
    auto observer = tx.subscribe();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(insert(1));
    EXPECT_FALSE(observer.has_changed());
    co_await sleep_for(10ms);
    EXPECT_TRUE(insert(2));
    co_await sleep_for(10ms);
    { auto gone = std::move(tx); }
    auto outcome = co_await reader.join_next();
    CO_ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(outcome->value(), 2) << "only the two real changes woke the reader";
    EXPECT_EQ(*rx.borrow(), (std::set<int>{1, 2}));
  });
}

TEST(Watch, ConcurrentWritersAndReadersSeeMonotonicValuesAndTheLastOne) {
  constexpr int kWriters = 4;
  constexpr int kIncrements = 500;
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<int>(0);
    TaskSet<int> readers(rt.executor());
    for (int r = 0; r < 3; ++r) {
      readers.spawn([](WatchReceiver<int> rx) -> asio::awaitable<int> {
        int last = -1;
        while (auto changed = co_await rx.changed()) {
          int now = *rx.borrow();
          // Throwing turns the task's outcome into a failure, which the join loop below asserts
          // against. Equal values pass.
          if (now < last) throw std::runtime_error("value went backwards");
          last = now;
        }
        co_return *rx.borrow();
      }(rx));  // each copy keeps its own seen version
    }
    TaskSet<> writers(rt.executor());
    for (int w = 0; w < kWriters; ++w) {
      writers.spawn([](WatchSender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < kIncrements; ++i) {
          // The increment runs inside the callback, so concurrent writers must be serialized
          // there; one lost update would leave the total short of 4 * 500 = 2000.
          tx.send_if_modified([](int& v) {
            ++v;
            return true;
          });
          if (i % 50 == 0) co_await sleep_for(1ms);
        }
      }(tx));
    }
    { auto gone = std::move(tx); }
    // Join the writers first: their frames hold the remaining senders, and the readers' loops end
    // only when those are gone.
    while (auto outcome = co_await writers.join_next()) {
    }
    while (auto outcome = co_await readers.join_next()) {
      CO_ASSERT_TRUE(outcome->ok());
      EXPECT_EQ(outcome->value(), kWriters * kIncrements);
    }
  });
}

TEST(Watch, SubscribeStartsFromTheCurrentVersion) {
  auto [tx, rx] = make_watch<int>(0);
  tx.send(1);
  auto late = tx.subscribe();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(late.has_changed());
  // The copy starts with the same unseen change as rx; marking it seen through the copy leaves rx
  // untouched.
  auto copy = rx;
  EXPECT_EQ(*copy.borrow_and_update(), 1);
  EXPECT_FALSE(copy.has_changed());
  EXPECT_TRUE(rx.has_changed()) << "copies keep their own seen version";
}

// has_changed takes no lock: a reader on another thread that sees a change must also see the
// value it announces, or a newer one, and must see the last change.
TEST(Watch, AChangeSeenWithoutTheLockComesWithItsValue) {
  constexpr int kRounds = 2000;
  auto [tx, rx] = make_watch<std::string>("0");
  std::thread reader([rx = std::move(rx)]() mutable {
    int last = 0;
    // The sender does not wait for the reader, so last may jump, say from 5 to 9. The loop still
    // ends only at 2000, so losing the final change would run into the time limit.
    while (last < kRounds) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!rx.has_changed()) {
        // A failed ASSERT returns from this lambda alone, so the thread ends and the join below
        // still completes.
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "change after " << last << " lost";
        std::this_thread::yield();
      }
      const int seen = std::stoi(*rx.borrow_and_update());
      // The value is written before its version is published, so a change may come with a
      // value this reader already has; it never comes with an older one.
      ASSERT_GE(seen, last);
      last = seen;
    }
  });
  for (int i = 1; i <= kRounds; ++i) tx.send(std::to_string(i));
  reader.join();
}

}  // namespace
}  // namespace platform::runtime
