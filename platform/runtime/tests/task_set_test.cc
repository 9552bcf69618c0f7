/*
 * Checks how a TaskSet reports and ends its tasks. Tests spawn coroutines, then call join_next
 * until it yields an empty optional, sorting outcomes into ok, failed and cancelled. The later
 * tests end tasks from outside, with abort_all followed by joining, or with shutdown alone. Sleeps
 * of an hour stand for work that would not finish by itself, so a task that ignored its abort
 * would show up as a hang.
 */
#include "platform/runtime/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(TaskSet, OutcomesAreOkFailedWithTheTextOrNothingWhenEmpty) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    TaskSet<int> tasks(rt.executor());
    auto empty = co_await tasks.join_next();
    EXPECT_FALSE(empty.has_value());

    tasks.spawn([]() -> asio::awaitable<int> { co_return 7; }());
    tasks.spawn([]() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("stream reset by peer");
    }());
    EXPECT_EQ(tasks.size(), 2u);
    int ok = 0, failed = 0;
    while (auto outcome = co_await tasks.join_next()) {
      if (outcome->ok()) {
        EXPECT_EQ(outcome->value(), 7);
        ++ok;
      } else {
        EXPECT_TRUE(outcome->failed());
        EXPECT_EQ(outcome->message(), "stream reset by peer");
        ++failed;
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(tasks.empty());
  });
}

TEST(TaskSet, AFailingTaskDoesNotStopTheRuntime) {
  auto counted = run_async([](Runtime& rt) -> asio::awaitable<int> {
    TaskSet<> tasks(rt.executor());
    // The tasks hold a reference to this local, which stays valid because the loop below joins all
    // of them before the coroutine frame goes away.
    std::atomic<int> finished{0};
    for (int i = 0; i < 200; ++i) {
      tasks.spawn([](int i, std::atomic<int>& finished) -> asio::awaitable<void> {
        co_await sleep_for(std::chrono::microseconds(i % 7));
        if (i % 3 == 0) throw std::logic_error("broken");
        ++finished;
      }(i, finished));
    }
    int failures = 0;
    while (auto outcome = co_await tasks.join_next()) failures += outcome->failed() ? 1 : 0;
    // Multiples of 3 from 0 to 198 make 198 / 3 + 1 = 67 failures, which leaves 133 tasks that
    // reach the increment.
    EXPECT_EQ(failures, 67);
    co_return finished.load();
  });
  EXPECT_EQ(counted, 133);
}

TEST(TaskSet, AbortAllEndsTasksBlockedOnTimersQueuesAndTokens) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());
    // tx stays alive in this coroutine, so the receiving task blocks on an empty queue instead of
    // seeing it closed.
    auto [tx, rx] = make_queue<int>(1);
    CancellationToken never;
    tasks.spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
    tasks.spawn(
        [](Receiver<int> rx) -> asio::awaitable<void> { co_await rx.recv(); }(std::move(rx)));
    tasks.spawn(
        [](CancellationToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(never));
    tasks.spawn([]() -> asio::awaitable<void> { co_return; }());  // may finish first
    co_await sleep_for(10ms);
    tasks.abort_all();
    int cancelled = 0;
    // The guard only turns a hang into a failure; the aborts land at once.
    auto drained = co_await with_timeout(
        [](TaskSet<>& tasks, int& cancelled) -> asio::awaitable<void> {
          while (auto outcome = co_await tasks.join_next()) {
            if (outcome->cancelled()) ++cancelled;
          }
        }(tasks, cancelled),
        30s);
    EXPECT_TRUE(drained.has_value());
    // Only the three blocked tasks count; the fourth returns by itself and has the whole sleep in
    // which to do so.
    EXPECT_EQ(cancelled, 3);
    EXPECT_TRUE(tx.is_closed()) << "the aborted receiver was released";
  });
}

TEST(TaskSet, AnAbortRightAfterSpawnStillEndsTheTask) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    TaskSet<int> tasks(rt.executor());
    for (int i = 0; i < 20; ++i) {
      tasks.spawn([]() -> asio::awaitable<int> {
        co_await sleep_for(1h);
        co_return 1;
      }());
    }
    // There is no pause after the spawns, so the abort has to stick to a task whose body has not
    // begun as well as to one already asleep.
    tasks.abort_all();  // some tasks have not started yet
    int cancelled = 0;
    while (auto outcome = co_await tasks.join_next()) cancelled += outcome->cancelled() ? 1 : 0;
    EXPECT_EQ(cancelled, 20);
  });
}

TEST(TaskSet, ShutdownWaitsUntilEveryTaskHasEnded) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto ended = std::make_shared<std::atomic<int>>(0);
    TaskSet<> tasks(rt.executor());
    for (int i = 0; i < 100; ++i) {
      tasks.spawn([](std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
        // The destructor counts a task when its frame unwinds, whatever ended it. The object
        // exists only once the body has begun, so a total of 100 needs each body to have started
        // and been torn down before shutdown returns.
        struct Count {
          std::shared_ptr<std::atomic<int>> n;
          ~Count() { ++*n; }
        } count{ended};
        co_await sleep_for(1h);
      }(ended));
    }
    co_await tasks.shutdown();
    EXPECT_EQ(ended->load(), 100);
    EXPECT_EQ(tasks.size(), 0u);
  });
}

}  // namespace
}  // namespace platform::runtime
