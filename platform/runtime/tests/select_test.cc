/*
 * Checks that biased_select resumes with the first ready source in argument order, reported by the
 * index of the returned variant, and that a losing source keeps what it had. Each test builds its
 * sources inside run_async and races them one or more times. The last test drives a BackgroundRead
 * through a loop: start it, select on its result beside a queue, and go round again while the
 * queue wins.
 */
#include "platform/runtime/select.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/runtime/cancel.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(BiasedSelect, TheEarlierReadySourceWinsEveryRoundAndTheLoserKeepsItsItem) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    CancellationToken token;
    auto [tx, rx] = make_queue<int>(64);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.try_send(i));
    for (int round = 0; round < 5; ++round) {
      auto next = co_await biased_select(rx.on_recv(), token.on_cancelled());
      EXPECT_EQ(next.index(), 0u);
    }
    token.cancel();
    for (int round = 0; round < 20; ++round) {
      auto next = co_await biased_select(token.on_cancelled(), rx.on_recv());
      EXPECT_EQ(next.index(), 0u) << "cancellation goes first while items wait";
    }
    // Ten items went in and the first loop took 0 to 4. Had a losing on_recv consumed anything in
    // the twenty rounds, fewer than five would be left and the next item would not be 5.
    EXPECT_EQ(rx.size(), 5u) << "a losing source gives nothing up";
    auto next = co_await biased_select(rx.on_recv(), token.on_cancelled());
    CO_ASSERT_TRUE(next.index() == 0);
    EXPECT_EQ(std::get<0>(next), std::optional<int>(5));
  });
}

TEST(BiasedSelect, WakesForALaterSourceReadiedFromAnotherThread) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    CancellationToken token;
    auto [tx, rx] = make_queue<std::string>(4);
    TaskSet<> tasks(rt.executor());
    std::thread producer([tx = tx] {
      std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(tx.try_send("frame"));
    });
    // The set is empty, so an enabled join would be ready at once and win with index 1; only_if
    // keeps it out of the race.
    auto next = co_await biased_select(token.on_cancelled(),
                                       only_if(!tasks.empty(), tasks.on_join()), rx.on_recv());
    // Join before the assertion: its co_return would otherwise destroy a joinable std::thread,
    // which terminates the process.
    producer.join();
    CO_ASSERT_TRUE(next.index() == 2);
    EXPECT_EQ(std::get<2>(next), std::optional<std::string>("frame"));
  });
}

TEST(BiasedSelect, DisabledSourcesAndDeadlines) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    TaskSet<> tasks(rt.executor());  // empty: its join is ready with nothing
    Deadline deadline(rt.executor(), std::chrono::steady_clock::now() + 10ms);
    auto next = co_await biased_select(only_if(false, tasks.on_join()), by_ref(deadline));
    EXPECT_EQ(next.index(), 1u);
    // The deadline has already passed here, so both sources are ready and argument order decides.
    auto again = co_await biased_select(tasks.on_join(), by_ref(deadline));
    EXPECT_EQ(again.index(), 0u) << "an enabled empty task set is ready at once";
  });
}

// A read that must survive rounds: a two-part frame, with outgoing items winning in between.
TEST(BackgroundRead, AReadUnderWayIsKeptAcrossRoundsAndFinishedLater) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto [parts_tx, parts_rx] = make_queue<std::string>(8);
    auto parts = std::make_shared<Receiver<std::string>>(std::move(parts_rx));
    auto [out_tx, out_rx] = make_queue<int>(8);
    auto reads = std::make_shared<int>(0);
    BackgroundRead<std::string> read([parts, reads]() -> asio::awaitable<std::string> {
      ++*reads;
      auto head = co_await parts->recv();
      auto tail = co_await parts->recv();
      co_return head.value_or("") + tail.value_or("");
    });

    EXPECT_TRUE(parts_tx.try_send("hea"));  // half a frame
    EXPECT_TRUE(out_tx.try_send(1));
    EXPECT_TRUE(out_tx.try_send(2));
    std::vector<int> written;
    std::string frame;
    while (frame.empty()) {
      co_await read.start();
      auto next = co_await biased_select(out_rx.on_recv(), read.on_result());
      if (next.index() == 0) {
        written.push_back(std::get<0>(next).value());
        // The second half is sent only after the read has lost two rounds. Round three finds the
        // outgoing queue empty, so the read wins with "hea" + "der".
        if (written.size() == 2) {
          EXPECT_TRUE(parts_tx.try_send("der"));
        }
      } else {
        frame = std::get<1>(std::move(next));
      }
    }
    EXPECT_EQ(written, (std::vector<int>{1, 2}));
    EXPECT_EQ(frame, "header");
    EXPECT_EQ(*reads, 1) << "one read spanned every round";

    co_await read.start();  // under way, waiting for a part that never comes
    EXPECT_TRUE(read.running());
    co_await read.stop();
    EXPECT_FALSE(read.running());
  });
}

}  // namespace
}  // namespace platform::runtime
