/*
 * Covers the three ways a oneshot ends: a value delivered across threads, a sender destroyed
 * without sending, and a receiver gone before the send. Move-only unique_ptr payloads show that
 * values are moved through, or handed back, without a copy.
 */
#include "platform/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(Oneshot, DeliversTheValueFromAnotherThread) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(std::move(tx).send(std::make_unique<int>(42)));
    });
    auto value = co_await rx.receive();
    // Joined before the assertion, which may leave the coroutine early; destroying a joinable
    // std::thread terminates the process.
    sender.join();
    CO_ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, 42);
  });
}

TEST(Oneshot, ASenderDestroyedUnansweredReportsDropped) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<int>();
    TaskSet<> holder(rt.executor());
    // The sender is a coroutine parameter, so it is destroyed with the frame, and that ends the
    // receive below with no value.
    holder.spawn([](OneshotSender<int> tx) -> asio::awaitable<void> {
      co_await sleep_for(5ms);  // goes away without answering
      (void)tx;
    }(std::move(tx)));
    auto value = co_await rx.receive();
    EXPECT_FALSE(value.has_value());
  });
}

TEST(Oneshot, SendingToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = std::move(tx).send(std::make_unique<int>(5));
  ASSERT_FALSE(sent);
  EXPECT_EQ(*sent.error(), 5);
}

}  // namespace
}  // namespace platform::runtime
