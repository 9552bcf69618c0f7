#include "platform/runtime/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;
using testing::yield_now;

struct Item {
  int sender;
  int sequence;
};

TEST(Queue, ManyProducersKeepPerSenderOrderAndDrainAfterLastSenderGoes) {
  constexpr int kSenders = 8;
  constexpr int kItems = 2000;
  auto received = run_async([](Runtime& rt) -> asio::awaitable<std::vector<Item>> {
    auto [tx, rx] = make_queue<Item>(4);
    TaskSet<> producers(rt.executor());
    for (int s = 0; s < kSenders; ++s) {
      producers.spawn([](Sender<Item> tx, int s) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          auto sent = co_await tx.send(Item{s, i});
          if (!sent) throw std::runtime_error("receiver gone");
        }
      }(tx, s));
    }
    { auto last = std::move(tx); }  // only the producers hold senders now
    std::vector<Item> items;
    while (auto item = co_await rx.recv()) items.push_back(*item);
    while (auto outcome = co_await producers.join_next()) {
      EXPECT_TRUE(outcome->ok()) << outcome->message();
    }
    co_return items;
  });
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kItems));
  std::map<int, int> next;
  for (const auto& item : received) {
    ASSERT_EQ(item.sequence, next[item.sender]) << "sender " << item.sender;
    ++next[item.sender];
  }
}

TEST(Queue, KeepsOrderWhileItsBufferWrapsGrowsAndIsGivenBack) {
  auto [tx, rx] = make_queue<std::unique_ptr<int>>(1000);
  int next_in = 0;
  int next_out = 0;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto item = rx.try_recv();
      ASSERT_TRUE(item && *item);
      EXPECT_EQ(**item, next_out++);
    }
  };
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.try_send(std::make_unique<int>(next_in++)));
  };
  // Rounds that leave a few behind, so the buffer is full with its start in the middle just
  // when it has to grow; then a burst that is drained to the last item, and again.
  for (int round = 0; round < 3; ++round) {
    put(2);
    take(1);
    put(2);
    take(1);
    put(7);
    take(5);
    put(40);
    take(44);
    EXPECT_EQ(rx.size(), 0u);
    put(200);
    take(200);
  }
  EXPECT_FALSE(rx.try_recv());
}

TEST(Queue, ReceiverGetsEveryBufferedItemAfterTheLastSenderGoes) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(64);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(i));
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_TRUE(copy.try_send(5));
    { auto gone = std::move(copy); }
    for (int i = 0; i <= 5; ++i) EXPECT_EQ(co_await rx.recv(), std::optional<int>(i));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

TEST(Queue, WaitingSendHandsTheItemBackWhenTheReceiverGoes) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<std::unique_ptr<int>>(1);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    TaskSet<std::unique_ptr<int>> waiting(rt.executor());
    waiting.spawn([](Sender<std::unique_ptr<int>> tx) -> asio::awaitable<std::unique_ptr<int>> {
      auto sent = co_await tx.send(std::make_unique<int>(2));
      if (sent) co_return nullptr;
      co_return std::move(sent.error().item);
    }(tx));
    co_await sleep_for(20ms);  // the send is waiting on the full queue
    EXPECT_EQ(waiting.size(), 1u);
    { auto gone = std::move(rx); }
    auto outcome = co_await waiting.join_next();
    EXPECT_TRUE(outcome->ok()) << outcome->message();
    CO_ASSERT_TRUE(outcome->value());
    EXPECT_EQ(*outcome->value(), 2);
    EXPECT_TRUE(tx.is_closed());
    auto late = co_await tx.send(std::make_unique<int>(3));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(*late.error().item, 3);
  });
}

TEST(Queue, TrySendReportsFullAndClosedAndHandsTheItemBack) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<std::unique_ptr<int>>(2);
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));
    EXPECT_TRUE(tx.try_send(std::make_unique<int>(2)));
    auto full = tx.try_send(std::make_unique<int>(3));
    CO_ASSERT_FALSE(full);
    EXPECT_EQ(full.error().failure, TrySendFailure::Full);
    EXPECT_EQ(*full.error().item, 3);
    EXPECT_FALSE(tx.is_closed());

    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto closed = tx.try_send(std::make_unique<int>(4));
    CO_ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().failure, TrySendFailure::Closed);
    EXPECT_EQ(*closed.error().item, 4);
    // Closing refuses new items but keeps the buffered ones, even with senders alive.
    for (int expected : {1, 2}) {
      auto item = co_await rx.recv();
      CO_ASSERT_TRUE(item && *item);
      EXPECT_EQ(**item, expected);
    }
    auto end = co_await rx.recv();
    EXPECT_FALSE(end);
  });
}

TEST(Queue, AWeightedQueueIsBoundedByTheWeightItHolds) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [tx, rx] = make_weighted_queue<std::string>(
        10, [](const std::string& s) -> std::size_t { return s.size(); });
    // Any number of light items, up to the budget; one past it is refused and handed back.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.try_send("x"));
    auto full = tx.try_send("y");
    CO_ASSERT_FALSE(full);
    EXPECT_EQ(full.error().failure, TrySendFailure::Full);
    EXPECT_EQ(full.error().item, "y");
    EXPECT_EQ(rx.weight(), 10u);
    // Taking items frees their weight.
    for (int i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await rx.recv());
    EXPECT_TRUE(tx.try_send("1234"));
    EXPECT_FALSE(tx.try_send("5"));
    while (rx.size() > 0) CO_ASSERT_TRUE(co_await rx.recv());
    EXPECT_EQ(rx.weight(), 0u);
    // An empty queue takes one item heavier than the whole budget, so it can still pass.
    EXPECT_TRUE(tx.try_send(std::string(25, 'z')));
    EXPECT_FALSE(tx.try_send("a"));
    auto heavy = co_await rx.recv();
    CO_ASSERT_TRUE(heavy.has_value());
    EXPECT_EQ(heavy->size(), 25u);
  });
}

TEST(Queue, CloseWakesWaitingSendersWithTheirItems) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    TaskSet<int> waiting(rt.executor());
    for (int i = 1; i <= 3; ++i) {
      waiting.spawn([](Sender<int> tx, int i) -> asio::awaitable<int> {
        auto sent = co_await tx.send(i);
        co_return sent ? -1 : sent.error().item;
      }(tx, i));
    }
    co_await sleep_for(20ms);
    rx.close();
    int sum = 0;
    while (auto outcome = co_await waiting.join_next()) sum += outcome->value();
    EXPECT_EQ(sum, 1 + 2 + 3);
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(0));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

// A sender that was given the free place but cancelled before taking it must pass the place
// on; otherwise the queue stays "full" forever for everyone else.
TEST(Queue, CancelledWaiterPassesItsPlaceOn) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;  // one strand: a fixed interleaving
    auto [tx, rx] = make_queue<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    asio::cancellation_signal cancel_first;
    auto first_done = std::make_shared<bool>(false);
    asio::co_spawn(
        executor, [](Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(1); }(tx),
        asio::bind_cancellation_slot(cancel_first.slot(),
                                     [first_done](std::exception_ptr) { *first_done = true; }));
    auto second = std::make_shared<bool>(false);
    asio::co_spawn(
        executor,
        [](Sender<int> tx, std::shared_ptr<bool> done) -> asio::awaitable<void> {
          auto sent = co_await tx.send(2);
          *done = sent.has_value();
        }(tx, second),
        asio::detached);
    co_await yield_now(3);  // both wait, first in line

    cancel_first.emit(asio::cancellation_type::terminal);  // its wake-up is now an abort...
    EXPECT_EQ(rx.try_recv(), std::optional<int>(0));       // ...and it is granted the place
    co_await yield_now(3);
    EXPECT_TRUE(*first_done);
    EXPECT_TRUE(*second);
    EXPECT_EQ(rx.try_recv(), std::optional<int>(2));
  });
}

struct Node {
  std::shared_ptr<Sender<Node>> sender;
};

TEST(Queue, ItemsThatHoldSendersDieWithTheReceiver) {
  auto [tx, rx] = make_queue<Node>(4);
  EXPECT_TRUE(tx.try_send(Node{std::make_shared<Sender<Node>>(tx)}));
  { auto gone = std::move(rx); }  // must not deadlock on the queue's own lock
  EXPECT_TRUE(tx.is_closed());
}

}  // namespace
}  // namespace platform::runtime
