/*
 * Raises real signals in the test process to check that a SignalListener reports them, that the
 * process survives them once the listener is gone, and that SIGPIPE is ignored after
 * install_process_signal_handling.
 */
#include "platform/runtime/signals.h"

#include <gtest/gtest.h>

#include <csignal>

#include "platform/runtime/time.h"
#include "support/async.h"

namespace platform::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

TEST(Signals, AListenerHearsTheSignalsOfItsKind) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    auto hangups = SignalListener::create(rt.executor(), SignalKind::Hangup);
    CO_ASSERT_TRUE(hangups.has_value());
    for (int i = 0; i < 2; ++i) {
      std::raise(SIGHUP);  // kept until the next wait
      auto heard = co_await with_timeout(hangups->next(), 30s);
      EXPECT_TRUE(heard.has_value());
    }
  });
}

TEST(Signals, AHangupAfterTheLastListenerWentAwayDoesNotEndTheProcess) {
  run_async([](Runtime& rt) -> asio::awaitable<void> {
    {
      auto listener = SignalListener::create(rt.executor(), SignalKind::Hangup);
      CO_ASSERT_TRUE(listener.has_value());
    }
    // The default action of these three signals ends the process, so reaching the end of the test
    // is the check. The listener must be destroyed first, hence the inner scope above.
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    std::raise(SIGINT);
    co_await sleep_for(20ms);
  });
  SUCCEED() << "still running";
}

TEST(Signals, BrokenPipesAreIgnored) {
  install_process_signal_handling();
  struct sigaction current {};
  // A null new action only reads the current disposition and changes nothing.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_EQ(std::raise(SIGPIPE), 0);
}

TEST(Signals, Names) {
  EXPECT_EQ(signal_name(SignalKind::Interrupt), "SIGINT");
  EXPECT_EQ(signal_number(SignalKind::Terminate), SIGTERM);
}

}  // namespace
}  // namespace platform::runtime
