/*
 * Checks how spawn_blocking reports a job's end to the coroutine awaiting it: a value, a thrown
 * exception as a JoinError, or a cancelled wait. In the abandonment test a promise holds the job
 * in place, while a oneshot carries the cancelled coroutine's result back to the test body.
 */
#include "platform/runtime/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/runtime/oneshot.h"
#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(SpawnBlocking, RunsOnThePoolAndGivesTheValueOrTheFailure) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto value = co_await spawn_blocking([caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 41 + 1;
    });
    CO_ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 42);

    auto failed = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk full"); });
    CO_ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, JoinError::Kind::Failed);
    EXPECT_EQ(failed.error().text, "disk full");

    auto done = co_await spawn_blocking([] {});
    EXPECT_TRUE(done.has_value());
  });
}

TEST(SpawnBlocking, AnAbandonedWaitReturnsAtOnceAndTheLateResultIsDropped) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Shared ownership, because the job can still be running after the coroutine that started it
    // has ended.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = make_oneshot<BlockingResult<int>>();
    asio::cancellation_signal abandon;
    // State is passed as parameters, which live in the coroutine frame; captures would sit in the
    // temporary lambda, gone before the coroutine ends.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> finished,
           OneshotSender<BlockingResult<int>> tx) -> asio::awaitable<void> {
          auto job = [released, finished] {
            released.wait();  // a job stuck on a lock or on Argon2id
            *finished = true;
            return 1;
          };
          auto result = co_await spawn_blocking(std::move(job));
          (void)std::move(tx).send(std::move(result));
        }(released, finished, std::move(tx)),
        asio::bind_cancellation_slot(abandon.slot(), [](std::exception_ptr) {}));
    // Lets the coroutine reach its wait before the cancellation is emitted.
    co_await sleep_for(10ms);
    abandon.emit(asio::cancellation_type::terminal);
    // The job cannot finish until release is set further down, so a wait that held out for it
    // would run into this timeout instead of hanging. The outer level of outcome is the timeout,
    // the inner one whether a result was sent.
    auto outcome = co_await with_timeout(rx.receive(), 30s);
    CO_ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    const BlockingResult<int>& result = **outcome;
    CO_ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().cancelled());
    EXPECT_FALSE(finished->load()) << "the wait ended while the job was still running";
    release->set_value();
    // Polls for up to 1000 sleeps of 1ms, since nothing awaits the job any more.
    for (int i = 0; i < 1000 && !finished->load(); ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(finished->load());
  });
}

TEST(SpawnBlocking, NeedsALiveRuntime) { EXPECT_THROW(blocking_executor(), std::logic_error); }

}  // namespace
}  // namespace platform::runtime
