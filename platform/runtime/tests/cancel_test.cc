/*
 * Checks that cancellation flows from a token to its descendants, is shared between copies, and
 * ends coroutines suspended in cancelled(). The first two tests only read flags; the others run
 * under run_async because they need real waits.
 */
#include "platform/runtime/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Cancelling in the middle of the tree shows both directions at once: grandchild follows, while
  // root and sibling stay live.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  root.cancel();  // idempotent
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, DroppingACloneCancelsNothing) {
  CancellationToken token;
  { CancellationToken clone = token; }
  { auto child = token.child(); }
  EXPECT_FALSE(token.is_cancelled());
  CancellationToken clone = token;
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled()) << "clones share one flag";
}

TEST(CancellationToken, CancelWakesEveryWaiterOnEveryThread) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    CancellationToken token;
    auto child = token.child();
    TaskSet<> waiters(rt.executor());
    for (int i = 0; i < 50; ++i) {
      waiters.spawn([](CancellationToken t) -> asio::awaitable<void> {
        // Odd i waits on the root token and even i on its child, 25 each, so the single cancel
        // below must also reach waiters registered on a descendant.
        co_await t.cancelled();
      }(i % 2 ? token : child));
    }
    co_await sleep_for(10ms);
    EXPECT_EQ(waiters.size(), 50u);
    // Cancels from a plain thread outside the runtime; joining it first means the cancel call has
    // returned before the outcomes are counted.
    std::thread([token] { token.cancel(); }).join();
    int ended = 0;
    while (auto outcome = co_await waiters.join_next()) {
      EXPECT_TRUE(outcome->ok()) << outcome->message();
      ++ended;
    }
    EXPECT_EQ(ended, 50);
  });
}

TEST(CancellationToken, WaitingHonoursAsioCancellation) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    CancellationToken token;
    // The token is never cancelled here, so only the timeout can end this wait.
    auto waited = co_await with_timeout(token.cancelled(), 20ms);
    EXPECT_FALSE(waited.has_value());
    token.cancel();
    // The token is already cancelled, so the wait must complete without a further cancel; 10s is
    // just a bound.
    auto done = co_await with_timeout(token.cancelled(), 10s);
    EXPECT_TRUE(done.has_value());
  });
}

}  // namespace
}  // namespace platform::runtime
