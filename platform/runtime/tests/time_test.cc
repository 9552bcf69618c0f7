/*
 * Checks with_timeout in its possible endings: the operation finishes and its value comes back,
 * time runs out and the result is empty, the operation throws, or the calling task is aborted.
 * Operations are short or hour-long sleeps, so which side wins does not depend on fine timing.
 */
#include "platform/runtime/time.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "platform/runtime/task_set.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

asio::awaitable<int> answer_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  co_return 42;
}

TEST(WithTimeout, GivesTheValueOrTimedOutAndCancelsTheSlowOperation) {
  run_async([](Runtime&) -> asio::awaitable<void> {
    auto fast = co_await with_timeout(answer_after(1ms), 30s);
    CO_ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, 42);

    const auto started = std::chrono::steady_clock::now();
    auto slow = co_await with_timeout(answer_after(1h), 10ms);
    EXPECT_FALSE(slow.has_value());
    // Had the hour-long sleep not been cancelled, the test would still be waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1h);

    auto plain = co_await with_timeout(sleep_for(1ms), 30s);
    EXPECT_TRUE(plain.has_value());
  });
}

// Without a default constructor, this result type makes the abort test compile only if
// with_timeout can carry a value without first making an empty one.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(WithTimeout, AbortingTheCallerEndsTheOperationFirst) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto op_ended = std::make_shared<bool>(false);
    TaskSet<> tasks(rt.executor());
    tasks.spawn([](std::shared_ptr<bool> op_ended) -> asio::awaitable<void> {
      auto op = [](std::shared_ptr<bool> ended) -> asio::awaitable<NoDefault> {
        struct Mark {
          std::shared_ptr<bool> ended;
          ~Mark() { *ended = true; }
        } mark{ended};
        co_await sleep_for(1h);
        co_return NoDefault(1);
      };
      // Operation and limit both last an hour, so only the abort can end this wait during the
      // test.
      auto timed = co_await with_timeout(op(op_ended), 1h);
      (void)timed;
    }(op_ended));
    co_await sleep_for(10ms);
    tasks.abort_all();
    auto outcome = co_await tasks.join_next();
    CO_ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->cancelled()) << outcome->message();
    // The flag is a plain bool, so it is read only after join_next has reported the task's end.
    EXPECT_TRUE(*op_ended);
  });
}

TEST(WithTimeout, ExceptionsOfTheOperationPropagate) {
  EXPECT_THROW(run_async([](Runtime&) -> asio::awaitable<void> {
                 // The sleep makes the exception arise after a suspension, so it has to travel
                 // through with_timeout and then out of run_async.
                 auto failing = []() -> asio::awaitable<int> {
                   co_await sleep_for(1ms);
                   throw std::runtime_error("bad frame");
                 };
                 co_await with_timeout(failing(), 30s);
               }),
               std::runtime_error);
}

}  // namespace
}  // namespace platform::runtime
